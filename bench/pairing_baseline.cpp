// Baseline for bench_pairing.py: the library's own work in one set of pairing certificates,
// straight through OpenSSL: two RSA-2048 key generations and three SHA-256 certificate
// signatures by the first key.
//
//   pairing_baseline RUNS
// prints one line of JSON: the seconds of each run.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

EVP_PKEY* rsa_key() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048) <= 0 ||
        EVP_PKEY_keygen(ctx, &key) <= 0)
        std::abort();
    EVP_PKEY_CTX_free(ctx);
    return key;
}

void sign(EVP_PKEY* subject, EVP_PKEY* signer) {
    X509* x = X509_new();
    if (!x || !X509_set_pubkey(x, subject) || !X509_sign(x, signer, EVP_sha256())) std::abort();
    X509_free(x);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
    std::string out = "[";
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EVP_PKEY* root = rsa_key();
        EVP_PKEY* host = rsa_key();
        sign(root, root);
        sign(host, root);
        sign(host, root);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        EVP_PKEY_free(root);
        EVP_PKEY_free(host);
        out += (i ? ", " : "") + std::to_string(took.count());
    }
    std::printf("%s]\n", out.c_str());
}
