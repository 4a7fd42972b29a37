/* The anchor of the door's key and memory rows: the least a program on a
 * loopback socket does. It dials 127.0.0.1:PORT and then, with "echo",
 * sends back every byte it reads; without, it only waits for the far end
 * to close. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((unsigned short)atoi(argv[1]));
    if (s < 0 || connect(s, (struct sockaddr*)&a, sizeof a) != 0) return 1;
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int echo = argc > 2 && strcmp(argv[2], "echo") == 0;
    char buf[4096];
    ssize_t n;
    while ((n = read(s, buf, sizeof buf)) > 0)
        if (echo && write(s, buf, (size_t)n) != n) return 1;
    return 0;
}
