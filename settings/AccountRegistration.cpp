#include "AccountRegistration.h"

#include "ResourceStrings.h"
#include "SettingsStore.h"
#include "StringIds.h"
#include "TextConversion.h"

#include <algorithm>

namespace {

bool isWhiteSpace(char16_t character) {
    return (character >= 0x09 && character <= 0x0D) || character == 0x20 || character == 0x85 ||
           character == 0xA0 || character == 0x1680 ||
           (character >= 0x2000 && character <= 0x200A) || character == 0x2028 ||
           character == 0x2029 || character == 0x202F || character == 0x205F || character == 0x3000;
}

} // namespace

std::u16string RegistrationProblemText(RegistrationProblem problem) {
    switch (problem) {
    case RegistrationProblem::None:
        break;
    case RegistrationProblem::NoServerAddress:
        return LoadResString(IDS_NO_SERVER_ADDRESS);
    case RegistrationProblem::BadServerAddress:
        return LoadResString(IDS_BAD_SERVER_ADDRESS);
    case RegistrationProblem::NoAccountName:
        return LoadResString(IDS_NO_ACCOUNT_NAME);
    case RegistrationProblem::AccountNameControlCharacter:
        return u"The account name must not contain control characters (line breaks, tabs, "
               u"escapes).";
    case RegistrationProblem::NoPassword:
        return LoadResString(IDS_NO_PASSWORD);
    case RegistrationProblem::NoEmail:
        return LoadResString(IDS_NO_EMAIL);
    case RegistrationProblem::EmailControlCharacter:
        return u"The e-mail address must not contain control characters (line breaks, tabs, "
               u"escapes).";
    }
    return {};
}

std::u16string TrimmedText(std::u16string_view text) {
    std::size_t first = 0;
    std::size_t end = text.size();
    while (first < end && isWhiteSpace(text[first]))
        ++first;
    while (end > first && isWhiteSpace(text[end - 1]))
        --end;
    return std::u16string(text.substr(first, end - first));
}

RegistrationProblem CheckServiceAddress(std::string_view address, ServiceAddress& checked) {
    if (address.empty())
        return RegistrationProblem::NoServerAddress;
    auto split = splitServiceAddress(address);
    if (!split)
        return RegistrationProblem::BadServerAddress;
    checked = std::move(*split);
    return RegistrationProblem::None;
}

RegistrationProblem CheckAccountName(std::u16string_view typed, std::u16string& checked) {
    checked = TrimmedText(typed);
    if (checked.empty())
        return RegistrationProblem::NoAccountName;
    // A line break in a name would start a line of its own in the request body, and no control
    // character has any place in a value the service shows on its pages.
    if (HoldsControlCharacter(checked))
        return RegistrationProblem::AccountNameControlCharacter;
    return RegistrationProblem::None;
}

RegistrationProblem CheckPassword(std::u16string_view typed, std::u16string& checked) {
    checked = TrimmedText(typed);
    return checked.empty() ? RegistrationProblem::NoPassword : RegistrationProblem::None;
}

RegistrationProblem CheckEmail(bool create, std::u16string_view typed, std::u16string& checked) {
    checked.clear();
    if (!create)
        return RegistrationProblem::None;
    checked = TrimmedText(typed);
    if (checked.empty())
        return RegistrationProblem::NoEmail;
    if (HoldsControlCharacter(checked))
        return RegistrationProblem::EmailControlCharacter;
    return RegistrationProblem::None;
}

RegistrationProblem CheckRegistrationInput(std::string_view address, bool create,
                                           std::u16string_view account,
                                           std::u16string_view password, std::u16string_view email,
                                           RegistrationInput& checked) {
    RegistrationProblem problem = CheckServiceAddress(address, checked.address);
    if (problem == RegistrationProblem::None)
        problem = CheckAccountName(account, checked.account);
    if (problem == RegistrationProblem::None)
        problem = CheckPassword(password, checked.password);
    if (problem == RegistrationProblem::None)
        problem = CheckEmail(create, email, checked.email);
    return problem;
}

bool StoreRegistration(SettingsStore& settings, std::u16string_view appPath,
                       std::u16string_view account, std::u16string_view password,
                       std::u16string_view terminalId) {
    // The first ones without saving and the terminal id with it, so that they all land in one
    // write. The name is kept apart too, for signing in again after a refused account is wiped.
    settings.setValue(u"appPath", appPath, false);
    settings.setValue(u"account", account, false);
    settings.setLastAccount(account, false);
    settings.setValue(u"password", password, false);
    settings.setValue(u"tid", terminalId, true);
    // Asked again only to learn whether that save landed: with nothing pending it writes
    // nothing, and a user must not be told the registration succeeded for an account that was
    // never stored.
    return settings.save();
}
