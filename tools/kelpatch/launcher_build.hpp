#pragma once
// What `kelpatch bundle` and `kelpatch publish-launcher` check of a launcher
// build before it can reach players: that it trusts the keys the feed and its
// bundles are signed with, and that it has a server to update from. A build
// that fails either would install itself everywhere and never update again.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "patchcore/launcher_identity.hpp"
#include "patchcore/sign.hpp"

namespace kelpatch {

// The operator's choice for each kind of problem (tests, a private feed).
enum class ForeignKey { Refuse, Allow };       // --allow-foreign-key
enum class MissingServer { Refuse, Allow };    // --allow-missing-server

// The keys a published build must carry; an unset one is not checked.
struct ExpectedKeys {
  std::optional<patchcore::VerifyingKey> release;   // the key signing the launcher feed
  std::optional<patchcore::VerifyingKey> codesign;  // the key signing the bundle's code
};

// The outcome of the checks: the build's identity (when the executable carries
// one), the problems that stop the publication, and those the operator allowed.
struct BuildReview {
  std::optional<patchcore::LauncherIdentity> identity;
  std::vector<std::string> refusals;  // each ends with the flag that allows it
  std::vector<std::string> warnings;  // allowed problems, shown on standard error
};

// Reads the identity of the launcher `executable` and checks it against `keys`
// and the server rule (an HTTPS base URL ending in "/"). An executable without
// an identity has unknown keys and no known server. Fails only when the file
// cannot be read.
[[nodiscard]] std::expected<BuildReview, std::string> review_launcher_build(const std::filesystem::path& executable,
                                                                          const ExpectedKeys& keys,
                                                                          ForeignKey foreign_key,
                                                                          MissingServer missing_server);

// The refusals as one message, or nothing when there are none; prints the
// warnings to standard error.
std::optional<std::string> review_verdict(const BuildReview& review);

}  // namespace kelpatch
