#pragma once
// Key pairs and signed documents made at test time; no key is ever committed.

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

}  // namespace kel::test
