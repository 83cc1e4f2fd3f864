// The minisign signature check behind verify_minisign and verify_release_binding: a key and a signature
// parsed and matched, the trusted comment's global signature, the file's bytes or BLAKE2b-512 digest
// (libsodium's Ed25519). The updater's download uses these parts to check a file as it arrives.
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace lorvek::update {

// A parsed minisign key and signature, checked against each other before any file is read.
struct MinisignCheck {
    std::string key;        // "Ed" + key id (8) + Ed25519 key (32)
    std::string sig;        // "Ed"/"ED" + key id + signature (64)
    std::string global;     // signature of (signature || trusted comment)
    std::string comment;    // the trusted comment's text
    bool prehashed = false;  // "ED": the signature covers the file's BLAKE2b-512
};

// Throws UpdateError when the key or the signature is not minisign's, or they do not belong together.
MinisignCheck parse_minisign(std::string_view signature, std::string_view pubkey);

// `message` is the file's BLAKE2b-512 digest for a prehashed signature, else the whole file.
void check_minisign(const MinisignCheck& m, const unsigned char* message, std::size_t size);

using Digest = std::array<unsigned char, crypto_generichash_BYTES_MAX>;

// The file's bytes (or their digest, for a prehashed signature) against the signature; throws UpdateError.
void check_file(const MinisignCheck& m, const std::filesystem::path& file);

}  // namespace lorvek::update
