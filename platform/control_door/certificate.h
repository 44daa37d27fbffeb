// SPDX-License-Identifier: GPL-2.0-or-later
// The control port's certificate: the operator's own, or one made by the panel on first use and
// kept for the next runs, so that a station that trusted it once finds the same one again.
#pragma once

#include <string>
#include <vector>

struct tls_identity {
    std::string certificate_pem;
    std::string key_pem;
    std::string fingerprint;  // "SHA256:" and the certificate's hash, as browsers show it
};

// Reads the certificate and its key from the files; false and why not, naming the file.
bool tls_identity_read(const std::string& certificate_file, const std::string& key_file, tls_identity* identity,
                       std::string* why_not);

// The folder where the panel keeps the certificate it made: ${XDG_CONFIG_HOME:-~/.config}/karussell.
std::string tls_identity_folder();

// The certificate in the folder, made there first when there is none: a self-signed ECDSA P-256
// certificate that names the host and its addresses, its key readable by the user alone.
bool tls_identity_kept(const std::string& folder, const std::vector<std::string>& names,
                       const std::vector<std::string>& addresses, tls_identity* identity, std::string* why_not);
