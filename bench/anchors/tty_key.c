/* The anchor of the local page's Enter row: the least a program at the
 * sysop's terminal does. It puts its terminal in raw mode, shows a prompt,
 * reads one key, puts the terminal back and ends. */
#include <termios.h>
#include <unistd.h>

int main(void) {
    struct termios old, raw;
    if (tcgetattr(0, &old) != 0) return 1;
    raw = old;
    cfmakeraw(&raw);
    if (tcsetattr(0, TCSANOW, &raw) != 0) return 1;
    static const char prompt[] = "Please press <REtURN!>";
    if (write(1, prompt, sizeof prompt - 1) < 0) return 1;
    char key;
    ssize_t n = read(0, &key, 1);
    tcsetattr(0, TCSANOW, &old);
    if (write(1, "\r\n", 2) < 0) return 1;
    return n == 1 ? 0 : 1;
}
