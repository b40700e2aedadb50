// SPDX-License-Identifier: MIT
#pragma once

#include <openssl/evp.h>

// OpenSSL's SHA-1 and SHA-256, each looked up once per process: OpenSSL 3 otherwise
// fetches the implementation from its provider at every use, which costs more than
// hashing a request. EVP_sha1() and EVP_sha256() where the lookup is not available.
const EVP_MD* FetchedSha1();
const EVP_MD* FetchedSha256();
