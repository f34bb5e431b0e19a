#include "database/tls_options.h"

// The library's TLS part of a connection, struct st_ma_pvio_tls: ma_tls.h
// uses the library's own byte type without declaring it, and must come
// before ma_pvio.h, which otherwise names the type void.
typedef unsigned char uchar;
#include <ma_tls.h>
// (apart, so that the order above stays)
#include <fcntl.h>
#include <ma_pvio.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <string>

#include "database/connect_error.h"

namespace tarvelin::database {

namespace {

// The peer's certificate through the library's OpenSSL session: 3.3 keeps
// no name of the host it was asked for, and offers no other way to it.
bool CertificateNames(MYSQL* mysql, std::string_view host) {
  const MARIADB_PVIO* pvio = mysql->net.pvio;
  const auto* tls = pvio == nullptr ? nullptr : static_cast<const st_ma_pvio_tls*>(pvio->ctls);
  if (tls == nullptr || tls->ssl == nullptr) return false;
  X509* cert = SSL_get1_peer_certificate(static_cast<SSL*>(tls->ssl));
  if (cert == nullptr) return false;
  const std::string name(host);
  const bool named = X509_check_host(cert, name.data(), name.size(), 0, nullptr) == 1 ||
                     X509_check_ip_asc(cert, name.c_str(), 0) == 1;
  X509_free(cert);
  return named;
}

// The session above is OpenSSL's only when the library was built with it.
bool LibraryUsesOpenSsl() {
  const char* library = nullptr;
  mariadb_get_infov(nullptr, MARIADB_TLS_LIBRARY, &library);
  return library != nullptr && std::string_view(library).starts_with("OpenSSL");
}

}  // namespace

void ApplyTlsOptions(MYSQL* mysql, const DbTls& tls, std::chrono::milliseconds timeout) {
  const my_bool on = 1;
  mysql_optionsv(mysql, MYSQL_OPT_SSL_ENFORCE, &on);
  // The library bounds its blocking handshake with this alone (it sets the
  // socket's own send and receive timeouts from it).
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(timeout).count();
  const unsigned bound = static_cast<unsigned>(std::max<decltype(seconds)>(seconds, 1));
  mysql_optionsv(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &bound);
  if (!tls.ca.empty()) mysql_optionsv(mysql, MYSQL_OPT_SSL_CA, tls.ca.c_str());
  if (!tls.cert.empty()) {
    mysql_optionsv(mysql, MYSQL_OPT_SSL_CERT, tls.cert.c_str());
    mysql_optionsv(mysql, MYSQL_OPT_SSL_KEY, tls.key.c_str());
  }
}

Status FinishTlsLink(MYSQL* mysql, const DbTls& tls, std::string_view host,
                     std::string_view endpoint) {
  if (mysql_get_ssl_cipher(mysql) == nullptr) return NoTlsError(endpoint);
  if (tls.mode == TlsMode::kVerifyIdentity) {
    if (!LibraryUsesOpenSsl()) return TlsLibraryError();
    if (!CertificateNames(mysql, host)) return HostNotInCertificateError(endpoint, host);
  }
  const int fd = static_cast<int>(mysql_get_socket(mysql));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return Status();
}

}  // namespace tarvelin::database
