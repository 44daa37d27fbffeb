// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/control_door/certificate.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Keeps a TLS server's certificate and private key as two PEM files, and makes a self-signed pair
// when the folder has no certificate. tls_identity_kept leads through it: look for the
// certificate, make the folder and the pair if it is absent, write both files, then read them back
// with tls_identity_read, so that a new pair passes the same checks as an old one. A step that
// fails returns false with the reason in why_not, and the callers hand that on. Nothing is
// remembered between calls except the files.
constexpr const char* certificate_name = "control-certificate.pem";
constexpr const char* key_name = "control-key.pem";
// 3650 days, or 315,360,000 seconds; leap days are not counted, so the end falls a few days before
// the calendar's tenth anniversary.
constexpr long ten_years_s = 10L * 365 * 24 * 60 * 60;
constexpr std::size_t largest_pem = 64 * 1024;

// Both deleters let a unique_ptr own a GnuTLS handle, so that every early return below releases
// it.
struct certificate_deleter {
    void operator()(gnutls_x509_crt_t c) const { gnutls_x509_crt_deinit(c); }
};
struct key_deleter {
    void operator()(gnutls_x509_privkey_t k) const { gnutls_x509_privkey_deinit(k); }
};
using certificate_ptr = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, certificate_deleter>;
using key_ptr = std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, key_deleter>;

std::string tls_error(int code) { return gnutls_strerror(code); }

// A file of at most largest_pem bytes; a symbolic link is not followed.
bool read_small_file(const std::string& path, std::string* text, std::string* why_not) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *why_not = path + ": " + std::strerror(errno);
        return false;
    }
    text->clear();
    char buffer[4096];
    // The size is tested after each read, so text can pass the limit by less than one buffer
    // before the loop ends. A file of 70,000 bytes stops at 69,632 and is refused below; one of
    // exactly 65,536 is accepted.
    ssize_t n = 0;
    while ((n = read(fd, buffer, sizeof buffer)) > 0 && text->size() <= largest_pem) text->append(buffer, size_t(n));
    // Saved before close, which may set errno itself.
    const int error = errno;
    close(fd);
    if (n < 0) {
        *why_not = path + ": " + std::strerror(error);
        return false;
    }
    if (text->size() > largest_pem) {
        *why_not = path + ": larger than a certificate or key";
        return false;
    }
    return true;
}

// SHA-256 over the whole certificate as colon-separated hex: bytes 0x0A, 0xFF, ... give
// "SHA256:0A:FF:...". An empty string means that the hash could not be had.
std::string fingerprint_of(gnutls_x509_crt_t certificate) {
    unsigned char hash[32];
    std::size_t size = sizeof hash;
    if (gnutls_x509_crt_get_fingerprint(certificate, GNUTLS_DIG_SHA256, hash, &size) < 0) return {};
    std::string text = "SHA256:";
    for (std::size_t i = 0; i < size; ++i) {
        // Room for the longest piece, a colon, two digits and the NUL.
        char pair[4];
        std::snprintf(pair, sizeof pair, "%s%02X", i == 0 ? "" : ":", hash[i]);
        text += pair;
    }
    return text;
}

// The certificate and the key must belong together: the key's public half is the certificate's.
bool identity_from_pem(const std::string& certificate_text, const std::string& key_text, tls_identity* identity,
                       std::string* why_not) {
    gnutls_x509_crt_t raw_certificate = nullptr;
    gnutls_x509_privkey_t raw_key = nullptr;
    gnutls_x509_crt_init(&raw_certificate);
    gnutls_x509_privkey_init(&raw_key);
    const certificate_ptr certificate(raw_certificate);
    const key_ptr key(raw_key);
    // A datum only points at the string's bytes, so both texts must stay unchanged until the
    // imports are done. The cast is there because gnutls_datum_t has no const form; an import only
    // reads.
    const gnutls_datum_t certificate_datum{reinterpret_cast<unsigned char*>(const_cast<char*>(certificate_text.data())),
                                           unsigned(certificate_text.size())};
    const gnutls_datum_t key_datum{reinterpret_cast<unsigned char*>(const_cast<char*>(key_text.data())),
                                   unsigned(key_text.size())};
    int result = gnutls_x509_crt_import(certificate.get(), &certificate_datum, GNUTLS_X509_FMT_PEM);
    if (result < 0) {
        *why_not = "the certificate: " + tls_error(result);
        return false;
    }
    result = gnutls_x509_privkey_import(key.get(), &key_datum, GNUTLS_X509_FMT_PEM);
    if (result < 0) {
        *why_not = "the key: " + tls_error(result);
        return false;
    }
    // A key id is a hash of the public key, which can be had from the certificate and from the
    // private key alike; equal ids show that they are a pair. SHA-256 fills 32 of the 64 bytes,
    // and the calls set the sizes to what they wrote.
    unsigned char certificate_key_id[64], key_id[64];
    std::size_t certificate_key_id_size = sizeof certificate_key_id, key_id_size = sizeof key_id;
    if (gnutls_x509_crt_get_key_id(certificate.get(), GNUTLS_KEYID_USE_SHA256, certificate_key_id,
                                   &certificate_key_id_size) < 0 ||
        gnutls_x509_privkey_get_key_id(key.get(), GNUTLS_KEYID_USE_SHA256, key_id, &key_id_size) < 0 ||
        certificate_key_id_size != key_id_size || std::memcmp(certificate_key_id, key_id, key_id_size) != 0) {
        *why_not = "the key is not the certificate's";
        return false;
    }
    // Filled in only after every check has passed, so a failure leaves the caller's identity as it
    // was.
    identity->certificate_pem = certificate_text;
    identity->key_pem = key_text;
    identity->fingerprint = fingerprint_of(certificate.get());
    return true;
}

// GnuTLS allocates the PEM text, so it is copied and given back with gnutls_free. Both overloads
// return an empty string on failure, which make_identity tests for.
std::string exported(gnutls_x509_crt_t certificate) {
    gnutls_datum_t out{};
    if (gnutls_x509_crt_export2(certificate, GNUTLS_X509_FMT_PEM, &out) < 0) return {};
    std::string text(reinterpret_cast<const char*>(out.data), out.size);
    gnutls_free(out.data);
    return text;
}

std::string exported(gnutls_x509_privkey_t key) {
    gnutls_datum_t out{};
    if (gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &out) < 0) return {};
    std::string text(reinterpret_cast<const char*>(out.data), out.size);
    // Wipes the library's buffer before it is freed, so that this copy of the private key does not
    // linger on the heap.
    gnutls_memset(out.data, 0, out.size);
    gnutls_free(out.data);
    return text;
}

// Adds the address in its binary form, 4 bytes for IPv4 or 16 for IPv6, as an IP entry of a
// certificate requires. Text that parses as neither adds nothing and is not reported.
void add_address(gnutls_x509_crt_t certificate, const std::string& address) {
    unsigned char raw[16];
    if (inet_pton(AF_INET, address.c_str(), raw) == 1) {
        gnutls_x509_crt_set_subject_alt_name(certificate, GNUTLS_SAN_IPADDRESS, raw, 4, GNUTLS_FSAN_APPEND);
    } else if (inet_pton(AF_INET6, address.c_str(), raw) == 1) {
        gnutls_x509_crt_set_subject_alt_name(certificate, GNUTLS_SAN_IPADDRESS, raw, 16, GNUTLS_FSAN_APPEND);
    }
}

// A self-signed certificate for a server: ECDSA P-256, SHA-256, valid for ten years.
bool make_identity(const std::vector<std::string>& names, const std::vector<std::string>& addresses,
                   std::string* certificate_text, std::string* key_text, std::string* why_not) {
    gnutls_x509_crt_t raw_certificate = nullptr;
    gnutls_x509_privkey_t raw_key = nullptr;
    gnutls_x509_crt_init(&raw_certificate);
    gnutls_x509_privkey_init(&raw_key);
    const certificate_ptr certificate(raw_certificate);
    const key_ptr key(raw_key);
    // An ECDSA key is chosen by its curve, which GNUTLS_CURVE_TO_BITS packs into the argument that
    // otherwise holds a bit count.
    int result =
        gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    if (result < 0) {
        *why_not = "cannot make a key: " + tls_error(result);
        return false;
    }
    // DER integers are signed, so a set top bit would make the serial negative: a first byte of
    // 0x9C becomes 0x1C.
    unsigned char serial[16];
    gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
    serial[0] &= 0x7f;  // a positive number
    const std::time_t now = std::time(nullptr);
    const std::string common_name = names.empty() ? "karussell" : names.front();
    gnutls_x509_crt_set_version(certificate.get(), 3);
    gnutls_x509_crt_set_serial(certificate.get(), serial, sizeof serial);
    // Valid from a minute ago, so that a client whose clock runs slightly behind does not find the
    // certificate not yet valid.
    gnutls_x509_crt_set_activation_time(certificate.get(), now - 60);
    gnutls_x509_crt_set_expiration_time(certificate.get(), now + ten_years_s);
    gnutls_x509_crt_set_dn_by_oid(certificate.get(), GNUTLS_OID_X520_COMMON_NAME, 0, common_name.data(),
                                  unsigned(common_name.size()));
    // Clients match the host against these entries. GNUTLS_FSAN_APPEND adds each to those before
    // it, where GNUTLS_FSAN_SET would replace them.
    for (const std::string& name : names)
        gnutls_x509_crt_set_subject_alt_name(certificate.get(), GNUTLS_SAN_DNSNAME, name.data(), unsigned(name.size()),
                                             GNUTLS_FSAN_APPEND);
    for (const std::string& address : addresses) add_address(certificate.get(), address);
    // Not a certificate authority (0), and no path length given (-1).
    gnutls_x509_crt_set_basic_constraints(certificate.get(), 0, -1);
    gnutls_x509_crt_set_key_usage(certificate.get(), GNUTLS_KEY_DIGITAL_SIGNATURE);
    gnutls_x509_crt_set_key_purpose_oid(certificate.get(), GNUTLS_KP_TLS_WWW_SERVER, 0);
    // Puts the public half of the key into the certificate. Signing comes after every field is set
    // because the signature covers them all; passing the certificate as its own issuer makes it
    // self-signed.
    result = gnutls_x509_crt_set_key(certificate.get(), key.get());
    if (result >= 0)
        result = gnutls_x509_crt_sign2(certificate.get(), certificate.get(), key.get(), GNUTLS_DIG_SHA256, 0);
    if (result < 0) {
        *why_not = "cannot make the certificate: " + tls_error(result);
        return false;
    }
    *certificate_text = exported(certificate.get());
    *key_text = exported(key.get());
    if (certificate_text->empty() || key_text->empty()) {
        *why_not = "cannot write the certificate out";
        return false;
    }
    return true;
}

// The folder and its parents as needed; the last readable by the user alone.
bool make_folder(const std::string& folder, std::string* why_not) {
    // The search starts at 1 so that a leading slash does not yield an empty first part.
    // "/home/a/.config" makes "/home", "/home/a" and then, with no slash left, the whole path as
    // the last.
    for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string part = folder.substr(0, slash);
        const bool last = slash == std::string::npos;
        // A folder that exists is accepted and keeps its mode; 0700 applies only when the last one
        // is made here.
        if (mkdir(part.c_str(), last ? 0700 : 0755) != 0 && errno != EEXIST) {
            *why_not = part + ": " + std::strerror(errno);
            return false;
        }
        if (last) return true;
    }
}

// Written beside its place under a name of its own, then moved there: a run that ends half way
// leaves no half file, and a file that is there already (another panel made it meanwhile) stays.
bool write_new_file(const std::string& path, const std::string& text, mode_t mode, std::string* why_not) {
    const std::string temporary = path + ".new-" + std::to_string(getpid());
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        *why_not = temporary + ": " + std::strerror(errno);
        return false;
    }
    // fsync before the link below, so that the final name does not appear before the contents have
    // reached the disk.
    const bool written = write(fd, text.data(), text.size()) == ssize_t(text.size()) && fsync(fd) == 0;
    const int error = errno;
    close(fd);
    // link fails with EEXIST when the name is taken, where rename would replace the file. On
    // success both names lead to the same file until the temporary one is removed.
    if (!written || link(temporary.c_str(), path.c_str()) != 0) {
        const int link_error = written ? errno : error;
        unlink(temporary.c_str());
        // The other file counts as success although this text is dropped, so the caller must use
        // what is on disk and not what it passed in.
        if (written && link_error == EEXIST) return true;
        *why_not = path + ": " + std::strerror(link_error);
        return false;
    }
    unlink(temporary.c_str());
    return true;
}

}  // namespace

bool tls_identity_read(const std::string& certificate_file, const std::string& key_file, tls_identity* identity,
                       std::string* why_not) {
    // read_small_file already names the file in why_not; the reason from identity_from_pem names
    // none, so it is collected apart and both paths are put in front.
    std::string certificate_text, key_text, reason;
    if (!read_small_file(certificate_file, &certificate_text, why_not) ||
        !read_small_file(key_file, &key_text, why_not)) {
        return false;
    }
    if (!identity_from_pem(certificate_text, key_text, identity, &reason)) {
        *why_not = certificate_file + ", " + key_file + ": " + reason;
        return false;
    }
    return true;
}

// Only absolute paths count, as the XDG base directory rules ask. With XDG_CONFIG_HOME unset or
// relative and HOME at "/home/a", the result is "/home/a/.config/karussell".
std::string tls_identity_folder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/') return std::string(config) + "/karussell";
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr && home[0] == '/' ? home : "/") + "/.config/karussell";
}

bool tls_identity_kept(const std::string& folder, const std::vector<std::string>& names,
                       const std::vector<std::string>& addresses, tls_identity* identity, std::string* why_not) {
    const std::string certificate_file = folder + "/" + certificate_name;
    const std::string key_file = folder + "/" + key_name;
    struct stat about {};
    // Only a certificate that is truly absent leads to a new one. lstat also sees a dangling
    // symbolic link as present, and any other error falls through to the read below, which tells
    // the reason. An existing certificate is used as it is, whatever names and addresses are asked
    // for now.
    if (lstat(certificate_file.c_str(), &about) != 0 && errno == ENOENT) {
        std::string certificate_text, key_text;
        if (!make_folder(folder, why_not) || !make_identity(names, addresses, &certificate_text, &key_text, why_not))
            return false;
        // The key first: a certificate without its key would be kept and never usable.
        if (!write_new_file(key_file, key_text, 0600, why_not) ||
            !write_new_file(certificate_file, certificate_text, 0644, why_not)) {
            return false;
        }
    }
    // Read from disk even when just made, since write_new_file may have kept another run's file.
    return tls_identity_read(certificate_file, key_file, identity, why_not);
}
