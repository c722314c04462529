#pragma once

#include <string>

namespace testsupport {

// A self-signed certificate for the address 127.0.0.1 (its own authority) and its key, written as the
// PEM files cert.pem and key.pem into `folder`, whose paths are returned. False when OpenSSL refuses.
bool MakeLoopbackCertificate(const std::string &folder, std::string *certPem, std::string *keyPem);

} // namespace testsupport
