#pragma once

#include "ServiceAddress.h"

#include <string>
#include <string_view>

class SettingsStore;

// The checks a registration or sign-in passes before anything is sent, shared by the
// registration dialog and lumivista-publish so that both refuse the same input with the same
// words, in the same order: the service address, the account name, the password, the e-mail
// address (new accounts only).
enum class RegistrationProblem {
    None,
    NoServerAddress,
    BadServerAddress,
    NoAccountName,
    AccountNameControlCharacter,
    NoPassword,
    NoEmail,
    EmailControlCharacter,
};

// The text the user is shown for a problem: the string table's where it has one.
std::u16string RegistrationProblemText(RegistrationProblem problem);

// The typed text without the white space around it (the ASCII controls and blank, and the
// Unicode space separators, so that a name pasted with a no-break space around it is trimmed as
// one typed with blanks).
std::u16string TrimmedText(std::u16string_view text);

// Each check on its own, for a caller that gathers the input step by step (the password is
// asked for only once the name passed); `checked` receives the value to use.
RegistrationProblem CheckServiceAddress(std::string_view address, ServiceAddress& checked);
RegistrationProblem CheckAccountName(std::u16string_view typed, std::u16string& checked);
RegistrationProblem CheckPassword(std::u16string_view typed, std::u16string& checked);
// Sign-in (create false) takes no e-mail address: nothing is checked and `checked` is empty.
RegistrationProblem CheckEmail(bool create, std::u16string_view typed, std::u16string& checked);

struct RegistrationInput {
    ServiceAddress address;
    std::u16string account;
    std::u16string password;
    std::u16string email;
};

// All the checks in their order; the first problem ends the run.
RegistrationProblem CheckRegistrationInput(std::string_view address, bool create,
                                           std::u16string_view account,
                                           std::u16string_view password, std::u16string_view email,
                                           RegistrationInput& checked);

// Stores what a successful registration gives ("appPath", "account", "password", "tid", and
// the name again as "lastAccount") in one save, so that no reader ever sees a terminal id with
// someone else's account. The e-mail address is not stored. False when the save did not land:
// nothing is then left pending.
bool StoreRegistration(SettingsStore& settings, std::u16string_view appPath,
                       std::u16string_view account, std::u16string_view password,
                       std::u16string_view terminalId);
