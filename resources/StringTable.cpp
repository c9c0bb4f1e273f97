#include "StringTable.h"

#include "StringIds.h"

namespace {

// Every text the user sees, as the program shows it. Keep the entries ordered by id:
// LoadResString searches the table by halving.
constexpr StringTableEntry entries[] = {
    {IDS_SOCKETS_INIT_FAILED, u"Windows sockets initialization failed."},
    {IDS_PICTURES_FILTER, u"Pictures"},
    {IDS_SELECT_PHOTO, u"Select Photo"},
    {IDS_APP_TITLE, u"Lumivista"},
    {IDS_SELECT_VIDEO, u"Select Video"},
    {IDS_NO_ACCOUNT_NAME, u"No Account Name entered"},
    {IDS_NO_PASSWORD, u"No Password entered"},
    {IDS_NO_SERVER_ADDRESS, u"No Server Address entered"},
    {IDS_LOGGING_ON, u"Logging On..."},
    {IDS_PUBLISHING_STATUS, u"Publishing Status: "},
    {IDS_STATUS_WAITING, u"Waiting"},
    {IDS_STATUS_ONLINE, u"Online"},
    {IDS_STATUS_IDLE, u"Idle"},
    {IDS_PUBLISHING_PROGRESS, u"Publishing Progress: "},
    {IDS_PROGRESS_NONE, u"None"},
    {IDS_SERVER_ERROR, u"Server error"},
    {IDS_SERVER_ADDRESS_ERROR, u"Server Address Error"},
    {IDS_CONNECTION_ERROR, u"Connection error"},
    {IDS_BAD_SERVER_ADDRESS, u"Incorrect Server Address format"},
    {IDS_REGISTRATION_ERROR, u"Registration Error:\r\n"},
    {IDS_REGISTRATION_DONE, u"Registration Completed Successfully"},
    {IDS_CONNECTION_MANAGER_ERROR, u"Connection Manager Error"},
    {IDS_COULD_NOT_CONNECT, u"Connection Manager Error:\r\n Could Not Connect"},
    {IDS_REGISTRATION, u"Registration"},
    {IDS_REGISTER_ACCOUNT, u"Register your account"},
    {IDS_NO_EMAIL, u"No eMail entered"},
    {IDS_WELCOME_TEXT,
     u"Thank you for installing Lumivista.\r\n\r\n"
     u"Please select 'Register' if you don\u2019t have a Lumivista account or select 'Sign In' "
     u"if you already have one.\r\n"
     u"Once registered, you can start using Lumivista.\r\n\r\n"
     u"NOTE: You will be requested to provide a valid email address to create an account. "
     u"Any time after receiving an email verification from the web portal you can activate "
     u"your web account in order to use all the features of Lumivista (password reminder for "
     u"example)."},
    {IDS_UNUSABLE_ANSWER, u"The service's answer could not be used"},
    {IDS_WATCH_LIMIT,
     u"The system's limit on watched folders has been reached, so %1 folders are not watched: "
     u"they are scanned for new photos and videos every few minutes instead, which notices "
     u"them later.\r\n\r\n"
     u"To watch them all, raise the setting fs.inotify.max_user_watches, for example with "
     u"\"sudo sysctl fs.inotify.max_user_watches=524288\" (and add the line "
     u"fs.inotify.max_user_watches=524288 to /etc/sysctl.conf to keep it), then start Lumivista "
     u"again."},
    {IDS_WATCHER_NOT_STARTED,
     u"New photos and videos in %1 cannot be noticed at the moment: %2.\r\n\r\n"
     u"Lumivista tries again every few minutes. Meanwhile, photos and videos added with the "
     u"menu are still published."},
    {IDS_WATCHER_NO_INSTANCES,
     u"the system's limit on inotify instances has been reached. To raise it, use \"sudo sysctl "
     u"fs.inotify.max_user_instances=1024\" (and add the line "
     u"fs.inotify.max_user_instances=1024 to /etc/sysctl.conf to keep it)"},
    {IDS_WATCHER_NO_WATCHES,
     u"the system's limit on watched folders has been reached. To raise it, use \"sudo sysctl "
     u"fs.inotify.max_user_watches=524288\" (and add the line "
     u"fs.inotify.max_user_watches=524288 to /etc/sysctl.conf to keep it)"},
    {IDS_FILE_GONE, u"%1: not published, the file is gone"},
    {IDS_FILE_NOT_READ, u"%1: not published yet (%2); it will be tried again"},
    {IDS_NOT_A_REGULAR_FILE, u"not a regular file"},
    {IDS_FILE_SHRANK, u"it became shorter while it was read"},
    {IDS_QUEUE_NOT_READ,
     u"The list of photos waiting to be published could not be read from %1: %2. Lumivista "
     u"goes on publishing, but photos that wait when it stops are not kept for the next start. "
     u"The file is left as it is."},
    {IDS_FILE_CHANGED, u"it changed size while it was sent"},
    {IDS_AUTOSTART_COMMENT, u"Publishes your new photos and videos"},
    {IDS_MODE_NOT_SAVED, u"The publishing mode could not be saved, so it stays as it was. Close "
                         u"other programs that use Lumivista's settings and try again."},
    {IDS_PRIVACY_NOT_SAVED, u"The image privacy could not be saved, so it stays as it was. Close "
                            u"other programs that use Lumivista's settings and try again."},
    {IDS_WAITING_FOR_CONNECTION, u"Waiting for the connection"},
    {IDS_SENDING_PERCENT, u"Sending (%1%)"},
    {IDS_RETRYING_AT, u"Retrying at %1 after an error"},
    {IDS_PAUSED_UNTIL, u"Paused after an error until %1"},
    {IDS_WAITING_FOR_SIGN_IN, u"Waiting for you to sign in again"},
    {IDS_ENTRY_FILE_GONE, u"File gone"},
    {IDS_PUBLISHED_AT, u"Published at %1"},
    {IDS_UNREACHABLE_RETRYING_AT, u"The service cannot be reached, next try at %1"},
    {IDS_ONE_WAITING, u"1 photo waiting: %1"},
    {IDS_SOME_WAITING, u"%1 photos waiting: %2"},
    {IDS_REFUSED_GOES_LAST, u"Refused, tried again after the others"},
    {IDS_WAITING_TURN, u"Waiting"},
    {IDS_NOT_READ_TRIED_LATER, u"Could not be read, tried again later"},
    {IDS_SERVICE_UNREACHABLE, u"The service cannot be reached."},
    {IDS_ENTRY_RETRYING_AT, u"Retrying at %1"},
    {IDS_ENTRY_PAUSED_UNTIL, u"Paused until %1"},
    {IDS_WAITING_FOR_UNMETERED, u"Waiting for an unmetered connection"},
    {IDS_METERED_CHOICE_NOT_SAVED,
     u"Whether to publish over metered connections could not be saved, so it stays as it was. "
     u"Close other programs that use Lumivista's settings and try again."},
    {IDS_NOTIFY_CERTIFICATE_TITLE, u"The service's certificate changed"},
    {IDS_ASK_DESKTOP_QUESTION, u"Do you want to publish %1 (in %2) to your web account?\n"
                               u"(in both cases it stays on this computer)"},
    {IDS_PUBLISHING_PAUSED, u"Publishing paused"},
    {IDS_TRAY_SHOW, u"Show Lumivista"},
    {IDS_TRAY_PAUSE, u"Pause publishing"},
    {IDS_TRAY_RESUME, u"Resume publishing"},
    {IDS_TRAY_GALLERY, u"Open my gallery"},
    {IDS_TRAY_SETTINGS, u"Settings"},
    {IDS_TRAY_QUIT, u"Quit"},
    {IDS_NOTIFY_FAILING_TITLE, u"Photos could not be published"},
    {IDS_NOTIFY_REJECTED_TITLE, u"Sign in again"},
    {IDS_NOTIFY_REJECTED,
     u"The service did not accept your account. Open Lumivista to sign in again; your photos "
     u"wait until then."},
    {IDS_NOTIFY_FIRST_TITLE, u"Your first photo is published"},
    {IDS_NOTIFY_FIRST,
     u"It is in your gallery. Photos go out private until Image Privacy says public, so only "
     u"you see them there once signed in."},
    {IDS_NOTIFY_WATCHING_TITLE, u"New photos are not noticed"},
    {IDS_PAUSE_NOT_SAVED,
     u"The pause could not be saved, so publishing stays as it was. Close other programs that "
     u"use Lumivista's settings and try again."},
    {IDS_SIGN_IN_ERROR, u"Sign-in error:\r\n"},
    {IDS_NOTIFY_TRAY_TITLE, u"Lumivista keeps publishing"},
    {IDS_NOTIFY_TRAY,
     u"The window is hidden, and new photos and videos still go out. Click Lumivista's icon in "
     u"the tray to bring the window back; to end the program, choose \"Quit\" in the icon's "
     u"menu."},
    {IDS_NOT_THE_SERVICE_ANSWERED,
     u"Something in front of the service answered %1 in its place; it will be tried again."},
    {IDS_WAITING_UNTRUSTED, u"Held: the certificate of %1 is not trusted"},
    {IDS_WAITING_TRUST_ANSWER, u"Waiting for your answer about the certificate of %1"},
    {IDS_REFUSED_FOR_GOOD, u"Refused by the service: %1"},
    {IDS_MENU_REVIEW_CERTIFICATE, u"Review the service's certificate\u2026"},
    {IDS_MENU_SIGN_IN, u"Sign in\u2026"},
    {IDS_MENU_TRY_AGAIN, u"Try again"},
    {IDS_PREPARING, u"Preparing %1 (%2%)"},
    {IDS_TUS_BAD_REQUEST, u"The service could not read the upload's request."},
    {IDS_TUS_ACCOUNT_REFUSED,
     u"The account name, password or terminal id is not valid. Please sign in again."},
    {IDS_TUS_UPLOAD_GONE, u"The service no longer holds the upload."},
    {IDS_TUS_OTHER_PART, u"The service holds another part of the upload than the one sent."},
    {IDS_TUS_VERSION, u"The service does not speak this version of resumable uploads."},
    {IDS_TUS_TOO_LARGE, u"The file is larger than the service accepts."},
    {IDS_TUS_CONTENT_TYPE, u"The service refused the upload's content type."},
    {IDS_TUS_SHA256, u"The file that arrived does not match its SHA-256. Please send it again."},
    {IDS_TUS_TOO_MANY, u"The service refused too many requests. Please try again later."},
    {IDS_TUS_CHECKSUM,
     u"A piece of the file did not arrive as it was sent (its checksum did not match)."},
    {IDS_TUS_DISK_FULL, u"The service's disk is too full for this file."},
    {IDS_TUS_REFUSED_STATUS, u"The service refused the upload (HTTP status %1)."},
    {IDS_TUS_OVER_LIMIT, u"The file is larger than the service's limit of %1 bytes."},
    {IDS_TUS_NO_ADDRESS, u"The service gave no address for the new upload."},
    {IDS_TUS_OTHER_HOST,
     u"The service gave an address on another host for the new upload: nothing was sent there."},
    {IDS_TUS_OFFSET_BEYOND, u"The service gave an offset beyond the file's end."},
    {IDS_TUS_NO_OFFSET,
     u"The service gave no offset for the upload, or one beyond the file's end."},
    {IDS_TUS_WRONG_OFFSET, u"The service gave an offset for the upload that cannot be right."},
    {IDS_TUS_WENT_BACK, u"The service went back on the part of the upload it had confirmed."},
    {IDS_ONE_PHOTO, u"1 photo"},
    {IDS_SOME_PHOTOS, u"%1 photos"},
    {IDS_ONE_VIDEO, u"1 video"},
    {IDS_SOME_VIDEOS, u"%1 videos"},
    {IDS_KINDS_WAITING, u"%1 waiting: %2"},
    {IDS_BOTH_KINDS_WAITING, u"%1 and %2 waiting: %3"},
    {IDS_TRUSTED_BEFORE, u"Trusted before:"},
    {IDS_PRIVACY_FROM_NOW_ON,
     u"The choice applies to the pictures published from now on. Those already published keep "
     u"the privacy they were published with."},
};

} // namespace

// The span covers the static array, so it stays valid for the whole run, in the array's order as
// written.
std::span<const StringTableEntry> stringTable() {
    return entries;
}
