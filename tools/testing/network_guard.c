/* Keeps a test, and every process it starts, from asking anything of the
 * world outside the machine's loopback.
 *
 * Preloaded (LD_PRELOAD) into the test process and inherited by everything
 * it starts (the program, WebKit's processes, the helpers of the desk), it
 * stands before the C library's resolver and socket calls:
 *   - a name other than the loopback's ("localhost" and its kin, the
 *     machine's own host name, a numeric address) is not resolved;
 *   - a connection or a datagram to an address outside 127.0.0.0/8 and ::1,
 *     or to a name server's port 53 anywhere, is not made. A datagram
 *     socket connected outside sends nothing yet (a browser does so to learn
 *     its route): that connect is refused too, so nothing can follow, but
 *     counts as asked only when it is for a name server.
 * Each refusal fails the call as the network would (no such name, network
 * unreachable), is written on standard error and appended, one line each,
 * to the file $QUILLORY_NETWORK_GUARD_LOG names: the test's main fails the
 * test when that file is not empty once the tests have run
 * (tools/testing/test_main.cpp).
 *
 * Written in C on the C library alone: it is loaded into programs of every
 * kind (Xvfb, PulseAudio, gnome-keyring, the browser), and must not bring a
 * runtime of its own into them.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

/* Tells a program that the guard is loaded in it (test_main.cpp looks). */
__attribute__((visibility("default"))) const int quillory_network_guard_loaded = 1;

static void note(const char *what, const char *target) {
    char program[64] = "?";
    const int comm = open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
    if (comm >= 0) {
        const ssize_t n = read(comm, program, sizeof program - 1);
        program[n > 0 ? n : 0] = '\0';
        if (n > 0 && program[n - 1] == '\n') program[n - 1] = '\0';
        close(comm);
    }
    char line[512];
    const int length = snprintf(line, sizeof line, "%s (pid %ld) tried to %s %s outside the loopback\n", program,
                                (long)getpid(), what, target);
    if (length <= 0) return;
    const size_t size = (size_t)length < sizeof line ? (size_t)length : sizeof line - 1;
    const int saved = errno;
    static const char prefix[] = "quillory network guard: ";
    (void)!write(2, prefix, sizeof prefix - 1);
    (void)!write(2, line, size);
    const char *log = getenv("QUILLORY_NETWORK_GUARD_LOG");
    if (log && *log) {
        const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            (void)!write(fd, line, size);
            close(fd);
        }
    }
    errno = saved;
}

static int is_numeric_address(const char *name) {
    unsigned char address[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, name, address) == 1 || inet_pton(AF_INET6, name, address) == 1;
}

static int ends_with(const char *text, const char *suffix) {
    const size_t t = strlen(text), s = strlen(suffix);
    return t >= s && strcasecmp(text + t - s, suffix) == 0;
}

/* Names whose answer never comes from the network: the loopback's own,
 * the machine's (the hosts file answers them) and numeric addresses, which
 * are not looked up at all (a connection to one is judged by connect). */
static int is_local_name(const char *name) {
    if (!name) return 1; /* a passive address to bind */
    if (strcasecmp(name, "localhost") == 0 || strcasecmp(name, "localhost.localdomain") == 0 ||
        strcasecmp(name, "ip6-localhost") == 0 || strcasecmp(name, "ip6-loopback") == 0 ||
        ends_with(name, ".localhost"))
        return 1;
    if (is_numeric_address(name)) return 1;
    char own[256];
    if (gethostname(own, sizeof own) == 0) {
        own[sizeof own - 1] = '\0';
        if (strcasecmp(name, own) == 0) return 1;
    }
    return 0;
}

static int is_loopback(const struct sockaddr *address, socklen_t length) {
    if (!address) return 1;
    if (address->sa_family == AF_INET && length >= (socklen_t)sizeof(struct sockaddr_in)) {
        const struct sockaddr_in *in = (const struct sockaddr_in *)address;
        const uint32_t host = ntohl(in->sin_addr.s_addr);
        /* 0.0.0.0 reaches this machine too. */
        return ((host >> 24) == 127 || host == 0) && ntohs(in->sin_port) != 53;
    }
    if (address->sa_family == AF_INET6 && length >= (socklen_t)sizeof(struct sockaddr_in6)) {
        const struct sockaddr_in6 *in6 = (const struct sockaddr_in6 *)address;
        if (ntohs(in6->sin6_port) == 53) return 0;
        if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) || IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr)) return 1;
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return in6->sin6_addr.s6_addr[12] == 127;
        return 0;
    }
    return 1; /* unix sockets, netlink and the like stay on the machine */
}

static unsigned port_of(const struct sockaddr *address) {
    return address->sa_family == AF_INET ? ntohs(((const struct sockaddr_in *)address)->sin_port)
                                         : ntohs(((const struct sockaddr_in6 *)address)->sin6_port);
}

static void describe(const struct sockaddr *address, char *text, size_t size) {
    char host[INET6_ADDRSTRLEN] = "?";
    if (address->sa_family == AF_INET)
        inet_ntop(AF_INET, &((const struct sockaddr_in *)address)->sin_addr, host, sizeof host);
    else
        inet_ntop(AF_INET6, &((const struct sockaddr_in6 *)address)->sin6_addr, host, sizeof host);
    snprintf(text, size, "%s port %u", host, port_of(address));
}

static int is_datagram(int fd) {
    int type = 0;
    socklen_t size = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_DGRAM;
}

/* `quiet`: refused without counting as asked. */
static int refuse_address(const char *what, const struct sockaddr *address, socklen_t length, int quiet) {
    if (is_loopback(address, length)) return 0;
    if (!quiet) {
        char text[INET6_ADDRSTRLEN + 16];
        describe(address, text, sizeof text);
        note(what, text);
    }
    errno = ENETUNREACH;
    return 1;
}

/* The definitions these stand before, looked up when the guard is loaded,
 * before the program runs. */
static int (*next_getaddrinfo)(const char *, const char *, const struct addrinfo *, struct addrinfo **);
static struct hostent *(*next_gethostbyname)(const char *);
static struct hostent *(*next_gethostbyname2)(const char *, int);
static int (*next_gethostbyname_r)(const char *, struct hostent *, char *, size_t, struct hostent **, int *);
static int (*next_gethostbyname2_r)(const char *, int, struct hostent *, char *, size_t, struct hostent **, int *);
static int (*next_connect)(int, __CONST_SOCKADDR_ARG, socklen_t);
static ssize_t (*next_sendto)(int, const void *, size_t, int, __CONST_SOCKADDR_ARG, socklen_t);
static ssize_t (*next_sendmsg)(int, const struct msghdr *, int);

/* dlsym's object pointer copied into a function pointer, as POSIX has it. */
static void find_next(void *slot, const char *name) {
    void *found = dlsym(RTLD_NEXT, name);
    memcpy(slot, &found, sizeof found);
}

__attribute__((constructor)) static void find_every_next(void) {
    find_next(&next_getaddrinfo, "getaddrinfo");
    find_next(&next_gethostbyname, "gethostbyname");
    find_next(&next_gethostbyname2, "gethostbyname2");
    find_next(&next_gethostbyname_r, "gethostbyname_r");
    find_next(&next_gethostbyname2_r, "gethostbyname2_r");
    find_next(&next_connect, "connect");
    find_next(&next_sendto, "sendto");
    find_next(&next_sendmsg, "sendmsg");
}

/* Runs when the guard is loaded; a call that comes before that (another
 * preloaded library's start-up) looks them up itself. */
static void ready(void) {
    if (!next_sendmsg) find_every_next();
}

int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints, struct addrinfo **result) {
    if (!is_local_name(node)) {
        note("resolve", node);
        return EAI_NONAME;
    }
    ready();
    return next_getaddrinfo(node, service, hints, result);
}

struct hostent *gethostbyname(const char *name) {
    if (!is_local_name(name)) {
        note("resolve", name);
        h_errno = HOST_NOT_FOUND;
        return NULL;
    }
    ready();
    return next_gethostbyname(name);
}

struct hostent *gethostbyname2(const char *name, int family) {
    if (!is_local_name(name)) {
        note("resolve", name);
        h_errno = HOST_NOT_FOUND;
        return NULL;
    }
    ready();
    return next_gethostbyname2(name, family);
}

int gethostbyname_r(const char *name, struct hostent *entry, char *buffer, size_t size, struct hostent **result,
                    int *error) {
    if (!is_local_name(name)) {
        note("resolve", name);
        *result = NULL;
        *error = HOST_NOT_FOUND;
        return ENOENT;
    }
    ready();
    return next_gethostbyname_r(name, entry, buffer, size, result, error);
}

int gethostbyname2_r(const char *name, int family, struct hostent *entry, char *buffer, size_t size,
                     struct hostent **result, int *error) {
    if (!is_local_name(name)) {
        note("resolve", name);
        *result = NULL;
        *error = HOST_NOT_FOUND;
        return ENOENT;
    }
    ready();
    return next_gethostbyname2_r(name, family, entry, buffer, size, result, error);
}

/* The C library declares the address as a transparent union (_GNU_SOURCE). */
int connect(int fd, __CONST_SOCKADDR_ARG address, socklen_t length) {
    const struct sockaddr *to = address.__sockaddr__;
    const int quiet = to && (to->sa_family == AF_INET || to->sa_family == AF_INET6) && is_datagram(fd) &&
                      port_of(to) != 53;
    if (refuse_address("connect to", to, length, quiet)) return -1;
    ready();
    return next_connect(fd, address, length);
}

ssize_t sendto(int fd, const void *data, size_t size, int flags, __CONST_SOCKADDR_ARG address, socklen_t length) {
    if (refuse_address("send to", address.__sockaddr__, length, 0)) return -1;
    ready();
    return next_sendto(fd, data, size, flags, address, length);
}

ssize_t sendmsg(int fd, const struct msghdr *message, int flags) {
    if (message && refuse_address("send to", (const struct sockaddr *)message->msg_name, message->msg_namelen, 0))
        return -1;
    ready();
    return next_sendmsg(fd, message, flags);
}
