/*
 * Checks, before publishing, that a launcher build trusts the right keys and has a usable update
 * server. review_launcher_build reads the identity embedded in the executable and collects each
 * problem as a warning or a refusal, depending on the caller's policy for that kind.
 * review_verdict then prints the warnings and joins the refusals into one message. Problems are
 * gathered rather than returned at the first, so the operator sees them together.
 */
#include "tools/kelpatch/launcher_build.hpp"
#include "patchcore/url.hpp"

#include <iostream>

namespace kelpatch {

namespace {

namespace fs = std::filesystem;
using patchcore::key_fingerprint;

// The policy changes only where the text goes, not whether it is reported. A refusal also names
// the option that would turn it into a warning.
void key_problem(BuildReview& review, ForeignKey policy, std::string text) {
  if (policy == ForeignKey::Allow) {
    review.warnings.push_back(std::move(text));
  } else {
    review.refusals.push_back(std::move(text) + " (--allow-foreign-key publica mesmo assim)");
  }
}

void server_problem(BuildReview& review, MissingServer policy, std::string text) {
  if (policy == MissingServer::Allow) {
    review.warnings.push_back(std::move(text));
  } else {
    review.refusals.push_back(std::move(text) + " (--allow-missing-server publica mesmo assim)");
  }
}

// An expected key that is not set skips its comparison. The two tests are independent, so a build
// with both keys wrong yields two entries.
void check_keys(const patchcore::LauncherIdentity& identity, const ExpectedKeys& keys, ForeignKey policy,
                BuildReview& review) {
  if (keys.release && !(identity.release_key == *keys.release)) {
    key_problem(review, policy,
                "o build confia na chave de release " + key_fingerprint(identity.release_key) +
                    ", mas o feed e assinado com a chave " + key_fingerprint(*keys.release) +
                    ": quem o instalar nao abre mais nenhum documento do servidor");
  }
  if (keys.codesign && !(identity.codesign_key == *keys.codesign)) {
    key_problem(review, policy,
                "o build confere bundles com a chave " + key_fingerprint(identity.codesign_key) +
                    ", mas este bundle e assinado com a chave " + key_fingerprint(*keys.codesign) +
                    ": instalado, ele recusaria a si mesmo e a toda atualizacao");
  }
}

// Adds at most one problem: an empty address is reported as missing, and only a non-empty one is
// tested for its form.
void check_server(const patchcore::LauncherIdentity& identity, MissingServer policy, BuildReview& review) {
  if (identity.base_url.empty()) {
    server_problem(review, policy,
                   "o build nao tem servidor embutido (KEL_DEFAULT_BASE_URL vazio): quem o instalar nunca mais "
                   "recebe atualizacoes");
  } else if (!patchcore::url::is_self_update_base(identity.base_url)) {
    server_problem(review, policy,
                   "o servidor embutido nao e uma URL HTTPS terminada em '/': " + identity.base_url +
                       " (o launcher so se atualiza por HTTPS)");
  }
}

}  // namespace

std::expected<BuildReview, std::string> review_launcher_build(const fs::path& executable, const ExpectedKeys& keys,
                                                            ForeignKey foreign_key, MissingServer missing_server) {
  BuildReview review;
  // Two different outcomes: a failed read ends the review with an error, while a file read without
  // finding an identity goes on to the policies below.
  review.identity = PC_TRY(patchcore::read_launcher_identity(executable));
  if (!review.identity) {
    const std::string unknown = executable.string() + " nao traz a identidade de um build do launcher: ";
    // An unknown identity counts as both a key and a server problem, so it passes only if both
    // policies allow it; allowing one still leaves a refusal for the other.
    key_problem(review, foreign_key, unknown + "as chaves em que ele confia sao desconhecidas");
    server_problem(review, missing_server, unknown + "o servidor embutido e desconhecido");
    return review;
  }
  check_keys(*review.identity, keys, foreign_key, review);
  check_server(*review.identity, missing_server, review);
  return review;
}

// Returns nullopt when the build may be published, otherwise the text to show, with one indented
// line per refusal. Warnings go to standard error in both cases, before the verdict is known to
// the caller.
std::optional<std::string> review_verdict(const BuildReview& review) {
  for (const std::string& warning : review.warnings) std::cerr << "aviso: " << warning << "\n";
  if (review.refusals.empty()) return std::nullopt;
  std::string text = "build do launcher recusado:";
  for (const std::string& refusal : review.refusals) text += "\n  " + refusal;
  return text;
}

}  // namespace kelpatch
