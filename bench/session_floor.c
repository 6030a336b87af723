/* The floor for bst's start-up: a C program that makes the reads and writes that bst makes in
 * a session on empty input (write the prompt, read to the end, close the prompt's line, say
 * goodbye) and nothing else. bench/run times both. */

#include <unistd.h>

static const char prompt[] =
    "What would you like to do? (p)rint, (i)nsert, (f)ind, (d)elete, (m)in, (M)ax, (t)estMe, "
    "(q)uit : ";
static const char goodbye[] = "Goodbye!\n";
static char block[1 << 16];

int main(void) {
    if (write(STDOUT_FILENO, prompt, sizeof prompt - 1) < 0) return 1;
    while (read(STDIN_FILENO, block, sizeof block) > 0) {
    }
    if (write(STDOUT_FILENO, "\n", 1) < 0) return 1;
    if (write(STDOUT_FILENO, goodbye, sizeof goodbye - 1) < 0) return 1;
    return 0;
}
