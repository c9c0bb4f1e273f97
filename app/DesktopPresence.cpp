/*
 * Builds the tray icon's menu and keeps the icon, its tool tip and the menu's occasional choices
 * in step with publishing, and routes notifications with the tray's message as fallback. The
 * constructor makes every action once, and Start then shows the icon where a tray host runs and
 * again whenever one comes. State given while no icon shows is kept and replayed by FollowTray.
 * Callbacks that may arrive after destruction first check a weak copy of lifetime.
 */
#include "DesktopPresence.h"

#include "ResourceStrings.h"
#include "StringIds.h"

#include <QAction>
#include <QMenu>
#include <utility>

namespace {

QString resourceText(unsigned id) {
    return QString::fromStdU16String(LoadResString(id));
}

// A reason that needs the user wins over the activity: Sending with reason Paused gives Attention,
// not Publishing. PausedByUser is not in the list, so its look follows the activity.
TrayLook lookOf(const PublishingState& state) {
    using Reason = PublishingState::Reason;
    if (state.reason == Reason::SignIn || state.reason == Reason::Retrying ||
        state.reason == Reason::Paused || state.reason == Reason::TrustAnswer ||
        state.reason == Reason::Untrusted)
        return TrayLook::Attention;
    switch (state.activity) {
    case PublishingState::Activity::Idle:
        return TrayLook::Idle;
    case PublishingState::Activity::Connecting:
    case PublishingState::Activity::Sending:
        return TrayLook::Publishing;
    case PublishingState::Activity::Waiting:
        return TrayLook::Waiting;
    }
    // Reached only by an activity value the switch does not name.
    return TrayLook::Idle;
}

} // namespace

DesktopPresence::DesktopPresence(TrayIcon* tray, DesktopNotifier* notifier,
                                 DesktopCommands commands)
    : tray(tray), notifier(notifier), commands(std::move(commands)),
      menu(std::make_unique<QMenu>()) {
    // The menu is the connection's context, so the connection ends with it; an empty command
    // leaves its item doing nothing.
    const auto add = [this](const char* name, unsigned text, const std::function<void()>& run) {
        QAction* action = menu->addAction(resourceText(text));
        action->setObjectName(QString::fromLatin1(name));
        QObject::connect(action, &QAction::triggered, menu.get(), [run] {
            if (run)
                run();
        });
        return action;
    };
    add("showAction", IDS_TRAY_SHOW, this->commands.show);
    // The label flips only when setPaused reports the choice kept; a refused or missing command
    // leaves it as it was.
    pauseAction = add("pauseAction", IDS_TRAY_PAUSE, [this] {
        if (this->commands.setPaused && this->commands.setPaused(!paused))
            ShowPaused(!paused);
    });
    add("galleryAction", IDS_TRAY_GALLERY, this->commands.openGallery);
    add("settingsAction", IDS_TRAY_SETTINGS, this->commands.settings);
    quitSeparator = menu->addSeparator();
    add("quitAction", IDS_TRAY_QUIT, this->commands.quit);
    // Made now, listed only while wanted.
    signInAction = add("signInAction", IDS_MENU_SIGN_IN, this->commands.signIn);
    reviewAction =
        add("reviewAction", IDS_MENU_REVIEW_CERTIFICATE, this->commands.reviewCertificate);
    // Made and connected with the rest, then taken out; ShowChoices puts them back when wanted.
    menu->removeAction(signInAction);
    menu->removeAction(reviewAction);
}

void DesktopPresence::ShowChoices(bool signIn, bool reviewCertificate) {
    for (const auto& [action, wanted] :
         {std::pair{signInAction, signIn}, std::pair{reviewAction, reviewCertificate}}) {
        const bool listed = menu->actions().contains(action);
        // Inserted before the separator so they sit above Quit rather than after it.
        if (wanted && !listed)
            menu->insertAction(quitSeparator, action);
        else if (!wanted && listed)
            menu->removeAction(action);
    }
}

DesktopPresence::~DesktopPresence() = default;

bool DesktopPresence::HasTray() const {
    // Checks the host too, since it can go before the availability callback has run FollowTray.
    return iconShown && tray->isAvailable();
}

void DesktopPresence::Start(bool pause) {
    ShowPaused(pause);
    // A notice from the tray after this object is destroyed finds the weak pointer expired and
    // does nothing.
    tray->watchAvailability([this, alive = std::weak_ptr<int>(lifetime)] {
        if (!alive.expired())
            FollowTray();
    });
    // Called once now, for a host that is already running.
    FollowTray();
}

void DesktopPresence::FollowTray() {
    const bool available = tray->isAvailable();
    if (available && !iconShown) {
        iconShown = true;
        tray->show(menu.get(), [this] {
            if (commands.show)
                commands.show();
        });
        // Replays what ShowState kept while no icon was shown.
        ShowState(shownState, shownDetail);
    } else if (!available && iconShown) {
        iconShown = false;
        // Lets a window hidden to the tray come back.
        if (commands.trayGone)
            commands.trayGone();
    }
}

void DesktopPresence::ShowPaused(bool pause) {
    paused = pause;
    pauseAction->setText(resourceText(pause ? IDS_TRAY_RESUME : IDS_TRAY_PAUSE));
}

void DesktopPresence::ShowState(const PublishingState& state, const QString& detail) {
    shownState = state;
    shownDetail = detail;
    if (!iconShown)
        return;
    QString tip = resourceText(IDS_APP_TITLE);
    if (state.activity == PublishingState::Activity::Idle &&
        state.reason == PublishingState::Reason::None)
        tip += QLatin1Char('\n') + resourceText(IDS_STATUS_IDLE);
    else if (!detail.isEmpty())
        tip += QLatin1Char('\n') + detail;
    // Added only when the reason does not already say the user paused, so it is not said twice.
    if (paused && state.reason != PublishingState::Reason::PausedByUser)
        tip += QLatin1Char('\n') + resourceText(IDS_PUBLISHING_PAUSED);
    tray->setLook(lookOf(state), tip);
}

void DesktopPresence::Notify(const QString& title, const QString& text, const QString& actionLabel,
                             std::function<void()> action, std::function<void(bool)> shown) {
    notifier->notify(title, text, actionLabel, std::move(action),
                     [this, alive = std::weak_ptr<int>(lifetime), title, text,
                      shown = std::move(shown)](bool notified) {
                         if (alive.expired())
                             return;
                         // The tray's message is tried only when the service failed and an icon
                         // shows; shown gets false when neither worked.
                         const bool told =
                             notified || (HasTray() && tray->showMessage(title, text));
                         if (shown)
                             shown(told);
                     });
}
