/*
 * Provides base64 encoding and strict padded decoding, SHA-1 and kernel random bytes, each a thin
 * wrapper over OpenSSL's EVP calls or getrandom(2); the functions share no state.
 */
#include "net/crypto.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <cerrno>

namespace velto::net {

std::string Base64(std::span<const uint8_t> data) {
  if (data.empty()) return std::string();
  // EVP_EncodeBlock writes a terminating NUL after the last group.
  std::string buf(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(buf.data()), data.data(),
                          static_cast<int>(data.size()));
  // Drops the NUL; n is the count of characters written.
  buf.resize(static_cast<size_t>(n));
  return buf;
}

Result<std::string> Base64Decode(std::string_view text) {
  static const Error kBad = Error::New("illegal base64 data");
  if (text.size() % 4 != 0) return kBad;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // An "=" is accepted only as the last character, or as the second to last when an "=" follows
    // it, so a lone "=" inside the data fails.
    bool pad = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
    if (!alnum && c != '+' && c != '/' && !pad) return kBad;
  }
  if (text.empty()) return std::string();
  // Each 4-character group decodes to at most 3 bytes.
  std::string out(text.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return kBad;
  // EVP_DecodeBlock counts the bytes the padding stands for; drop them.
  size_t pad = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  // For a 4-character input ending in "==", the decoder reports 3 bytes and 1 is kept.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::array<uint8_t, 20> Sha1(std::string_view data) {
  std::array<uint8_t, 20> out;
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha1(), nullptr);
  return out;
}

Error RandomBytes(std::span<uint8_t> out) {
  size_t done = 0;
  // getrandom may return fewer bytes than asked, so the loop continues from the count already
  // filled.
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("getrandom", errno);
    }
    done += static_cast<size_t>(n);
  }
  return Error();
}

}  // namespace velto::net
