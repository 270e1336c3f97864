// The system calls of the POSIX backend (posix.cpp, network.cpp,
// posix_io.h), each behind a function of the same name and arguments. The
// shipped library links syscalls.cpp, where each is the system's own call
// and nothing else. The backend's failure tests link a definition of their
// own in its place (tests/support/syscall_faults.cpp), which can make any
// of them fail with a chosen errno; the seam is chosen when the library is
// linked, so the shipped library holds no hook and no test state. A call
// the backend starts to use goes here with one line, and one in each
// definition.
#pragma once

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>
#include <time.h>

#include <cstddef>

namespace uhf::platform::sys {

int Open(const char* path, int flags);
int Close(int fd);
// fcntl with an int argument (F_DUPFD_CLOEXEC).
int Fcntl(int fd, int command, int argument);
int Fstat(int fd, struct stat* st);
int IsATty(int fd);
pid_t TcGetSid(int fd);
int Flock(int fd, int operation);
// ioctl with no argument (TIOCEXCL, TIOCNXCL) or an int (TIOCOUTQ, FIONREAD,
// SIOCOUTQNSD).
int Ioctl(int fd, unsigned long request, int* value = nullptr);
int TcGetAttr(int fd, termios* t);
int TcSetAttr(int fd, int actions, const termios* t);
int TcFlush(int fd, int queue);
int Poll(pollfd* fds, nfds_t count, int timeoutMs);
ssize_t Read(int fd, void* buffer, std::size_t size);
ssize_t Write(int fd, const void* bytes, std::size_t size);
int Nanosleep(const timespec* duration, timespec* left);
int EventFd(unsigned initial, int flags);

int GetAddrInfo(const char* host, const char* service, const addrinfo* hints, addrinfo** found);
void FreeAddrInfo(addrinfo* found);
int Socket(int domain, int type, int protocol);
int Connect(int fd, const sockaddr* address, socklen_t length);
int GetSockOpt(int fd, int level, int name, void* value, socklen_t* length);
int SetSockOpt(int fd, int level, int name, const void* value, socklen_t length);
ssize_t Send(int fd, const void* bytes, std::size_t size, int flags);
int Shutdown(int fd, int how);

}  // namespace uhf::platform::sys
