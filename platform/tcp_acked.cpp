// The kernel's own view of a TCP connection's progress, apart from the rest
// of the socket helpers: it needs the kernel's header of tcp_info, which
// the C library's header of the same name would clash with.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

#include "platform/socket_util.h"

namespace platform {

int64_t BytesAcked(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
  // Older kernels fill less of the structure.
  if (len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return -1;
  return static_cast<int64_t>(info.tcpi_bytes_acked);
}

}  // namespace platform
