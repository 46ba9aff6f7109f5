/*
 * Checks HTTP Basic credentials against a user table built once from text and never changed
 * afterwards, so password checks read it without a lock. A header value is first looked up by its
 * keyed hash among those already accepted; on a miss it is decoded, split into user and password
 * and run through crypt_r(), and a success is added to that set. The set is the state that calls
 * change under the mutex, and the slow hashing happens outside it. A separate function makes new
 * hashes for such a table.
 */
#include "collector/auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdint>
#include <memory>

#include "base/file.h"

namespace qorva::collector {
namespace {

constexpr std::size_t kMaxVerified = 4096;

bool knownHash(std::string_view hash) { return hash.starts_with("$y$") || hash.starts_with("$6$"); }

// A hash's algorithm and cost: "$y$PARAMS$" or "$6$" with "rounds=N$".
std::string_view costOf(std::string_view hash) {
  // The search starts after the three-character prefix. "$6$rounds=5000$salt$..." gives
  // "$6$rounds=5000$", while "$6$salt$..." gives just "$6$", so that differing salts do not count
  // as differing costs.
  std::size_t end = hash.find('$', 3);
  if (hash.starts_with("$6$") && !hash.substr(3).starts_with("rounds=")) return hash.substr(0, 3);
  return hash.substr(0, end == std::string_view::npos ? hash.size() : end + 1);
}

// The hash an unknown user's password is checked against: of the kind and
// cost most of the file's users have, so that its time is theirs.
std::string dummyFor(const std::map<std::string, std::string, std::less<>>& hashes) {
  std::map<std::string_view, std::size_t> counts;
  std::string_view best;
  std::size_t most = 0;
  for (const auto& [user, hash] : hashes) {
    // Only a count above the highest so far replaces the choice, so a tie keeps the earlier one:
    // with kinds A, B, B the third entry wins with 2 against 1. The views point into `hashes`,
    // hence the copy on return.
    if (std::size_t n = ++counts[costOf(hash)]; n > most) {
      most = n;
      best = hash;
    }
  }
  return std::string(best);
}

}  // namespace

// Strict: the canonical form only. Its length a multiple of four, no white
// space, '=' only as the last one or two characters, and the bits the
// padding leaves over all zero: one text for each byte string.
bool decodeBase64(std::string_view text, std::string& out) {
  if (text.size() % 4 != 0 || text.size() > 4096) return false;
  auto value = [](char ch) -> int {
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') return ch - '0' + 52;
    if (ch == '+') return 62;
    if (ch == '/') return 63;
    return -1;
  };
  std::size_t pad = 0;
  // At most two '=' are taken as padding; a third, or one further forward, reaches value() and is
  // refused. With a nonzero length that is a multiple of four, looking at the second last
  // character stays in range.
  if (!text.empty() && text.back() == '=') ++pad;
  if (pad == 1 && text[text.size() - 2] == '=') ++pad;
  out.clear();
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int held = 0;
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    const int v = value(text[i]);
    if (v < 0) return false;
    // Older bits may shift out at the top: no more than 12 are in use at once. "QQ==" gives 16 and
    // 16, so 1040; shifted right by 4 that is 65, 'A', and the four bits left are zero. "QR=="
    // gives 1041, leaves a 1 and is refused.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xff));
    }
  }
  // What the last group left over must be zero bits.
  return (bits & ((1u << held) - 1)) == 0;
}

Result<std::unique_ptr<Auth>> Auth::load(const std::string& path) {
  const Result<std::string> text = readPrivateFile(path);
  if (!text.ok()) {
    Result<std::unique_ptr<Auth>> out;
    out.failure.message = text.failure.errnum != 0 ? "--auth-file: cannot read " + path
                                                   : "--auth-file " + text.failure.message;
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
    // Counted before blank and comment lines are skipped, so the number in a message matches the
    // file.
    ++line_no;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    // The first colon ends the user name, so a name cannot hold one.
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0 || !knownHash(line.substr(colon + 1))) {
      out.failure.message = "line " + std::to_string(line_no) +
                            ": expected user:HASH with a yescrypt ($y$) or sha512-crypt ($6$) hash";
      return out;
    }
    // When a user is listed twice, the later line wins.
    auth->hashes_.insert_or_assign(std::string(line.substr(0, colon)),
                                   std::string(line.substr(colon + 1)));
  }
  if (auth->hashes_.empty()) {
    out.failure.message = "no users";
    return out;
  }
  // Needs the complete, non-empty table: the dummy is a copy of one of its hashes.
  auth->dummy_ = dummyFor(auth->hashes_);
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
  // The HMAC is computed before the lock is taken, so threads wait for each other only during the
  // lookup.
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
  // A value shorter than six characters gives a short scheme and is refused here, which keeps the
  // substr(6) below from throwing.
  std::string_view scheme = authorization.substr(0, 6);
  if (scheme.size() < 6 || !(scheme == "Basic " || scheme == "basic " || scheme == "BASIC "))
    return false;
  std::string decoded;
  if (!decodeBase64(authorization.substr(6), decoded)) return false;
  // A user unknown, or a NUL anywhere, costs the same hash as a wrong
  // password and fails: the time tells nothing.
  std::size_t colon = decoded.find(':');
  // crypt_r() reads C strings, so a NUL would cut the password short and "a\0b" would pass for
  // "a". Only the first colon divides: "user:a:b" has the password "a:b".
  const bool usable = colon != std::string::npos && decoded.find('\0') == std::string::npos;
  auto it = usable ? hashes_.find(std::string_view(decoded).substr(0, colon)) : hashes_.end();
  const bool known = it != hashes_.end();
  const std::string& hash = known ? it->second : dummy_;
  std::string password = usable ? decoded.substr(colon + 1) : std::string();
  // crypt_data is large, so it goes on the heap, and each call has its own because threads may
  // check at the same time.
  auto data = std::make_unique<crypt_data>();
  hash_calls_.fetch_add(1, std::memory_order_relaxed);
  const char* hashed = crypt_r(password.c_str(), hash.c_str(), data.get());
  OPENSSL_cleanse(password.data(), password.size());
  OPENSSL_cleanse(decoded.data(), decoded.size());
  // crypt_r() reports failure by null or a text starting with '*'. The sizes must agree before the
  // comparison, which reads hash.size() bytes of both. `known` is needed because the dummy is a
  // real user's hash: that user's password under an unknown name would match it.
  bool ok = hashed != nullptr && hashed[0] != '*' &&
            std::string_view(hashed).size() == hash.size() &&
            CRYPTO_memcmp(hashed, hash.data(), hash.size()) == 0 && known;
  // `hashed` points into this block, so it is wiped only after the comparison.
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  if (ok) {
    std::lock_guard lock(mutex_);
    // A full set is emptied whole: the next success after 4096 leaves one entry, and the forgotten
    // values each cost a password hash once more.
    if (verified_.size() >= kMaxVerified) verified_.clear();
    verified_.insert(std::move(mac));
  }
  return ok;
}

Result<std::string> hashPassword(std::string_view password) {
  Result<std::string> out;
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // The count 0 asks for the default cost, and the null random bytes make the library draw its
  // own.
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
  // Copied out first, since the wipe below clears the text `hashed` points to.
  out.value = hashed;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return out;
}

}  // namespace qorva::collector
