#pragma once

#include <optional>
#include <string>
#include <string_view>

// The rules for account names. Names are kept and compared byte for byte as the client sent
// them; only a new account's name must also stand apart from every existing one to the eye.

// Why a name cannot be given to a new account, as a sentence for the client; nothing when it
// can. Existing accounts keep the names they have.
std::optional<std::string> refusalOfNewName(std::string_view name);

// The name's confusable skeleton (Unicode TS #39) after case folding: two names with the same
// skeleton look alike ("anna", "Anna", "аnnа" with Cyrillic letters, "café" in either
// normalisation form). Empty when the name is not valid UTF-8 or ICU fails.
std::string skeletonOf(std::string_view name);
