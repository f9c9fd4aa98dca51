// An OpenSSL BIO over a socket that writes with MSG_NOSIGNAL.

#include "net/socket_bio.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

namespace larkpost::net {
namespace {

int fdOf(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

int bioWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t n = ::send(fdOf(b), data, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (wouldBlock(errno)) BIO_set_retry_write(b);
    return -1;
  }
}

int bioRead(BIO* b, char* buf, int len) {
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t n = ::recv(fdOf(b), buf, static_cast<size_t>(len), 0);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
      // The record layer asks BIO_eof() to tell a closed peer from an error.
      BIO_set_flags(b, BIO_FLAGS_IN_EOF);
      return 0;
    }
    if (errno == EINTR) continue;
    if (wouldBlock(errno)) BIO_set_retry_read(b);
    return -1;
  }
}

int bioPuts(BIO* b, const char* text) {
  size_t len = 0;
  while (text[len] != '\0') ++len;
  return bioWrite(b, text, static_cast<int>(len));
}

long bioCtrl(BIO* b, int cmd, long, void* ptr) {
  switch (cmd) {
    case BIO_CTRL_EOF:
      return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    case BIO_CTRL_FLUSH:
      return 1;  // nothing is buffered here
    case BIO_C_GET_FD:
      if (ptr != nullptr) *static_cast<int*>(ptr) = fdOf(b);
      return fdOf(b);
    default:
      return 0;
  }
}

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

int bioDestroy(BIO*) { return 1; }  // the socket belongs to the caller

BIO_METHOD* makeMethod() {
  BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                               "larkpost socket");
  if (m == nullptr) return nullptr;
  BIO_meth_set_write(m, bioWrite);
  BIO_meth_set_read(m, bioRead);
  BIO_meth_set_puts(m, bioPuts);
  BIO_meth_set_ctrl(m, bioCtrl);
  BIO_meth_set_create(m, bioCreate);
  BIO_meth_set_destroy(m, bioDestroy);
  return m;
}

}  // namespace

BioPtr NewSocketBio(int fd) {
  // Built once and never changed; it lives until the process ends.
  static BIO_METHOD* const method = makeMethod();
  if (method == nullptr) return nullptr;
  BioPtr bio(BIO_new(method));
  if (bio) BIO_set_data(bio.get(), reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  return bio;
}

}  // namespace larkpost::net
