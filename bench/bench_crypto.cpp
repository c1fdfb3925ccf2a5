// bench_crypto: the unlock kernels against their references, in one run.
//   pbkdf2_sha256 (10,000,000 iterations, 32 bytes) vs OpenSSL PKCS5_PBKDF2_HMAC   target <= 0.4
//   pbkdf2_sha256 vs a chain of 2 x iterations dependent SHA-256 compressions      target <= 1.15
//   AES-256-CBC decryption in place vs OpenSSL EVP in place, one warm buffer       target >= 0.9
// aes256_cbc_decrypt, which must return a new buffer, is also shown against EVP into a warm
// buffer: not the same job (the new buffer's page faults and copy are its own), so no target.
// Usage: bench_crypto [--rounds N] [--iterations N]. Each figure is the median of N runs,
// alternated with its reference's so that load from elsewhere hits both sides alike.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "bench_support.h"
#include "qvl/crypto_hot.h"
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/sha.h>

namespace {

volatile unsigned char g_sink;

// The floor of one PBKDF2-SHA-256 chain: every compression waits for the one before it, with
// the same compression function the kernel calls.
void compression_chain(std::uint64_t count) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  unsigned char block[64] = {};
  for (std::uint64_t i = 0; i < count; ++i) {
    SHA256_Transform(&ctx, block);
    std::memcpy(block, ctx.h, 32);
  }
  g_sink = block[0];
}

void kernel_pbkdf2(std::uint32_t iterations) {
  std::uint8_t out[32];
  qvl::pbkdf2_sha256("correct horse battery staple", "0123456789abcdef0123", iterations, out);
  g_sink = out[0];
}

void openssl_pbkdf2(std::uint32_t iterations) {
  unsigned char out[32];
  const char password[] = "correct horse battery staple";
  const char salt[] = "0123456789abcdef0123";
  PKCS5_PBKDF2_HMAC(password, sizeof password - 1, reinterpret_cast<const unsigned char*>(salt),
                    sizeof salt - 1, static_cast<int>(iterations), EVP_sha256(), 32, out);
  g_sink = out[0];
}

void openssl_cbc_decrypt(const qvl::Key256& key, const char* in, char* out, std::size_t size) {
  static const unsigned char iv[16] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int written = 0;
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out), &written,
                    reinterpret_cast<const unsigned char*>(in), static_cast<int>(size));
  EVP_CIPHER_CTX_free(ctx);
  g_sink = static_cast<unsigned char>(out[0]);
}

void verdict(const char* what, double ratio, double target, bool at_most) {
  bool met = at_most ? ratio <= target : ratio >= target;
  std::printf("RATIO %-46s %6.3f   target %s %.2f   %s\n", what, ratio, at_most ? "<=" : ">=",
              target, met ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  std::uint32_t iterations = 10'000'000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--iterations") == 0)
      iterations = static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
  }

  using qv::bench::alternate_median;
  auto kernel_run = [&] { kernel_pbkdf2(iterations); };
  auto [kernel, openssl] = alternate_median(
      kernel_run, [&] { openssl_pbkdf2(iterations); }, rounds);
  auto [kernel_again, chain] = alternate_median(
      kernel_run, [&] { compression_chain(2ull * iterations); }, rounds);

  const std::size_t size = std::size_t{64} << 20;
  qvl::Key256 key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 13 + 5);
  std::string cipher(size, '\0');
  for (std::size_t i = 0; i < size; ++i) cipher[i] = static_cast<char>(i * 2654435761u >> 13);
  std::string warm = cipher;  // decrypted over and over in place: its pages stay faulted in
  const int aes_rounds = 3 * rounds;
  auto [in_place, evp_in_place] = alternate_median(
      [&] {
        qvl::Aes256CbcDecryptor decryptor(key);
        (void)decryptor.decrypt_in_place(warm);
      },
      [&] { openssl_cbc_decrypt(key, warm.data(), warm.data(), size); }, aes_rounds);
  std::string plain(size, '\0');
  auto [fresh_kernel, evp_warm] = alternate_median(
      [&] {
        auto out = qvl::aes256_cbc_decrypt(key, cipher);
        g_sink = static_cast<unsigned char>(out->back());
      },
      [&] { openssl_cbc_decrypt(key, cipher.data(), plain.data(), size); }, aes_rounds);
  double mib = static_cast<double>(size) / (1 << 20);

  std::printf("medians of %d alternated runs (AES: %d)\n", rounds, aes_rounds);
  std::printf("pbkdf2_sha256, %u iterations, 32 bytes: %.3f s (%.3f s in the second pairing)\n",
              iterations, kernel, kernel_again);
  std::printf("OpenSSL PKCS5_PBKDF2_HMAC, same input:      %.3f s\n", openssl);
  std::printf("chain of %llu SHA-256 compressions:    %.3f s\n",
              static_cast<unsigned long long>(2ull * iterations), chain);
  std::printf("Aes256CbcDecryptor in place, warm buffer: %.0f MiB/s\n", mib / in_place);
  std::printf("OpenSSL EVP AES-256-CBC in place, warm buffer: %.0f MiB/s\n", mib / evp_in_place);
  std::printf("aes256_cbc_decrypt 64 MiB into its new result: %.0f MiB/s\n", mib / fresh_kernel);
  std::printf("OpenSSL EVP AES-256-CBC into a warm buffer: %.0f MiB/s\n\n", mib / evp_warm);
  verdict("pbkdf2_sha256 / PKCS5_PBKDF2_HMAC (time)", kernel / openssl, 0.4, true);
  verdict("pbkdf2_sha256 / compression chain (time)", kernel_again / chain, 1.15, true);
  verdict("AES-256-CBC in place / EVP in place, warm (throughput)", evp_in_place / in_place, 0.9,
          false);
  std::printf(
      "(aes256_cbc_decrypt / EVP into a warm buffer, throughput: %.3f. Not like for like: the new\n"
      " 64 MiB result that aes256_cbc_decrypt must return pays its page faults and a copy.)\n",
      evp_warm / fresh_kernel);
  return 0;
}

#pragma GCC diagnostic pop
