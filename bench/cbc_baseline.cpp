// OpenSSL's EVP AES-256-CBC decryption on its own, for bench_backup.py to compare the module's
// decryptor against: decrypts TOTAL_MIB of random ciphertext in pieces of PIECE bytes through
// one context, padding off, into one reused buffer, ROUNDS times, and prints the best seconds.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: cbc_baseline TOTAL_MIB PIECE ROUNDS\n");
        return 2;
    }
    const std::size_t total = std::strtoull(argv[1], nullptr, 10) << 20;
    const std::size_t piece = std::strtoull(argv[2], nullptr, 10);
    const int rounds = std::atoi(argv[3]);
    std::vector<unsigned char> in(total), out(piece + 16), key(32), iv(16, 0);
    if (RAND_bytes(in.data(), static_cast<int>(in.size())) != 1 || RAND_bytes(key.data(), 32) != 1) return 1;
    double best = 1e9;
    for (int r = 0; r < rounds; ++r) {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at < total; at += piece) {
            int n = 0;
            if (EVP_DecryptUpdate(ctx, out.data(), &n, in.data() + at, static_cast<int>(piece)) != 1) return 1;
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        EVP_CIPHER_CTX_free(ctx);
        if (took.count() < best) best = took.count();
    }
    std::printf("%.6f\n", best);
    return 0;
}
