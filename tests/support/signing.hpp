#pragma once
// Key pairs and signed documents made at test time; no key is ever committed.

#include <cstddef>
#include <string>
#include <string_view>

#include "patchcore/json.hpp"
#include "patchcore/sign.hpp"

namespace kel::test {

// A fresh key pair for one test.
class TestSigner {
 public:
  TestSigner() : key_(patchcore::SigningKey::generate()) {}

  const patchcore::SigningKey& key() const { return key_; }
  const patchcore::VerifyingKey& verifying_key() const { return key_.public_key; }
  // Envelope around the exact payload text.
  std::string sign(std::string_view payload) const { return patchcore::make_envelope(payload, key_); }
  std::string sign_json(const patchcore::json::Value& payload) const { return sign(patchcore::json::dump(payload)); }

 private:
  patchcore::SigningKey key_;
};

// `envelope` with one more member, "pad", an array of about `bytes` bytes of
// numbers: the envelope's own form is not signed, so its signature (if it had
// one) stays valid. What a hostile mirror sends to make a reader hold much.
inline std::string pad_envelope(std::string envelope, std::size_t bytes) {
  envelope.resize(envelope.find_last_of('}'));
  envelope.reserve(envelope.size() + bytes + 16);
  envelope += R"(,"pad":[)";
  for (std::size_t i = 0; i + 2 < bytes; i += 2) envelope += "1,";
  envelope += "1]}";
  return envelope;
}

}  // namespace kel::test
