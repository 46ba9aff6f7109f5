#include "collector/auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>

#include "base/file.h"

namespace qorva::collector {
namespace {

constexpr std::size_t kMaxVerified = 4096;

bool knownHash(std::string_view hash) { return hash.starts_with("$y$") || hash.starts_with("$6$"); }

}  // namespace

bool decodeBase64(std::string_view text, std::string& out) {
  if (text.size() % 4 != 0 || text.size() > 4096) return false;
  out.resize(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return false;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return true;
}

Result<std::unique_ptr<Auth>> Auth::load(const std::string& path) {
  const Result<std::string> text = readFile(path);
  if (!text.ok()) {
    Result<std::unique_ptr<Auth>> out;
    out.failure.message = "--auth-file: cannot read " + path;
    return out;
  }
  Result<std::unique_ptr<Auth>> out = parse(text.value);
  if (!out.ok()) out.failure.message = "--auth-file " + path + ": " + out.failure.message;
  return out;
}

Result<std::unique_ptr<Auth>> Auth::parse(std::string_view text) {
  Result<std::unique_ptr<Auth>> out;
  auto auth = std::make_unique<Auth>();
  int line_no = 0;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++line_no;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0 || !knownHash(line.substr(colon + 1))) {
      out.failure.message = "line " + std::to_string(line_no) +
                            ": expected user:HASH with a yescrypt ($y$) or sha512-crypt ($6$) hash";
      return out;
    }
    auth->hashes_.insert_or_assign(std::string(line.substr(0, colon)),
                                   std::string(line.substr(colon + 1)));
  }
  if (auth->hashes_.empty()) {
    out.failure.message = "no users";
    return out;
  }
  if (RAND_bytes(auth->key_.data(), static_cast<int>(auth->key_.size())) != 1) {
    out.failure.message = "no random key for the credentials cache";
    return out;
  }
  out.value = std::move(auth);
  return out;
}

std::string Auth::keyed(std::string_view authorization) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(authorization.data()), authorization.size(), mac,
       &mac_len);
  return std::string(reinterpret_cast<const char*>(mac), mac_len);
}

bool Auth::remembered(std::string_view authorization) {
  if (authorization.size() > 4096) return false;
  std::string mac = keyed(authorization);
  std::lock_guard lock(mutex_);
  return verified_.contains(mac);
}

bool Auth::check(std::string_view authorization) {
  if (authorization.size() > 4096) return false;
  std::string mac = keyed(authorization);
  {
    std::lock_guard lock(mutex_);
    if (verified_.contains(mac)) return true;
  }
  std::string_view scheme = authorization.substr(0, 6);
  if (scheme.size() < 6 || !(scheme == "Basic " || scheme == "basic " || scheme == "BASIC "))
    return false;
  std::string decoded;
  if (!decodeBase64(authorization.substr(6), decoded)) return false;
  std::size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  auto it = hashes_.find(std::string_view(decoded).substr(0, colon));
  if (it == hashes_.end()) return false;
  std::string password = decoded.substr(colon + 1);
  auto data = std::make_unique<crypt_data>();
  const char* hashed = crypt_r(password.c_str(), it->second.c_str(), data.get());
  OPENSSL_cleanse(password.data(), password.size());
  OPENSSL_cleanse(decoded.data(), decoded.size());
  bool ok = hashed != nullptr && hashed[0] != '*' &&
            std::string_view(hashed).size() == it->second.size() &&
            CRYPTO_memcmp(hashed, it->second.data(), it->second.size()) == 0;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  if (ok) {
    std::lock_guard lock(mutex_);
    if (verified_.size() >= kMaxVerified) verified_.clear();
    verified_.insert(std::move(mac));
  }
  return ok;
}

Result<std::string> hashPassword(std::string_view password) {
  Result<std::string> out;
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting) == nullptr) {
    out.failure.message = "cannot make a yescrypt salt";
    return out;
  }
  auto data = std::make_unique<crypt_data>();
  std::string clear(password);
  const char* hashed = crypt_r(clear.c_str(), setting, data.get());
  OPENSSL_cleanse(clear.data(), clear.size());
  if (hashed == nullptr || hashed[0] == '*') {
    out.failure.message = "cannot hash the password";
    return out;
  }
  out.value = hashed;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return out;
}

}  // namespace qorva::collector
