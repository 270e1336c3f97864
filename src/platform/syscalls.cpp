// The shipped library's side of the seam in syscalls.h: the system's calls.
#include "platform/syscalls.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace uhf::platform::sys {

// Forwards each function to the system call behind it, with arguments unchanged and the result
// handed straight back. Nothing is retried or translated here: a read interrupted by a signal
// comes back as -1 with EINTR in errno, and a short count stays short. Callers must therefore loop
// where they need the whole transfer, and read errno before another call overwrites it.
int Open(const char* path, int flags) {
    return ::open(path, flags);
}
int Close(int fd) {
    return ::close(fd);
}
int Fcntl(int fd, int command, int argument) {
    return ::fcntl(fd, command, argument);
}
int Fstat(int fd, struct stat* st) {
    return ::fstat(fd, st);
}
int IsATty(int fd) {
    return ::isatty(fd);
}
pid_t TcGetSid(int fd) {
    return ::tcgetsid(fd);
}
int Flock(int fd, int operation) {
    return ::flock(fd, operation);
}
// ioctl is variadic, so the compiler cannot check that the request really takes an int pointer;
// one that fills a larger structure would write past the caller's int.
int Ioctl(int fd, unsigned long request, int* value) {
    return ::ioctl(fd, request, value);
}
int TcGetAttr(int fd, termios* t) {
    return ::tcgetattr(fd, t);
}
int TcSetAttr(int fd, int actions, const termios* t) {
    return ::tcsetattr(fd, actions, t);
}
int TcFlush(int fd, int queue) {
    return ::tcflush(fd, queue);
}
int Poll(pollfd* fds, nfds_t count, int timeoutMs) {
    return ::poll(fds, count, timeoutMs);
}
ssize_t Read(int fd, void* buffer, std::size_t size) {
    return ::read(fd, buffer, size);
}
ssize_t Write(int fd, const void* bytes, std::size_t size) {
    return ::write(fd, bytes, size);
}
// When a signal cuts the sleep short, `left` receives the time still to go, which a caller can
// pass back in as the next duration.
int Nanosleep(const timespec* duration, timespec* left) {
    return ::nanosleep(duration, left);
}

int EventFd(unsigned initial, int flags) {
    return ::eventfd(initial, flags);
}

// Failure comes back as a nonzero EAI_ code, not as -1 with errno; errno has meaning just for
// EAI_SYSTEM. On success the caller owns the list and must give it to FreeAddrInfo.
int GetAddrInfo(const char* host, const char* service, const addrinfo* hints, addrinfo** found) {
    return ::getaddrinfo(host, service, hints, found);
}
void FreeAddrInfo(addrinfo* found) {
    ::freeaddrinfo(found);
}
int Socket(int domain, int type, int protocol) {
    return ::socket(domain, type, protocol);
}
int Connect(int fd, const sockaddr* address, socklen_t length) {
    return ::connect(fd, address, length);
}
int GetSockOpt(int fd, int level, int name, void* value, socklen_t* length) {
    return ::getsockopt(fd, level, name, value, length);
}
int SetSockOpt(int fd, int level, int name, const void* value, socklen_t length) {
    return ::setsockopt(fd, level, name, value, length);
}
ssize_t Send(int fd, const void* bytes, std::size_t size, int flags) {
    return ::send(fd, bytes, size, flags);
}
int Shutdown(int fd, int how) {
    return ::shutdown(fd, how);
}

}  // namespace uhf::platform::sys
