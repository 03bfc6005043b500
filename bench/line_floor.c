/* The floor of any line protocol that flushes each reply: read a line, write
 * a reply, flush. tavro_compare measures the service against it. A line
 * holding "quit" is answered and ends the loop, as the service's "quit" does;
 * blank lines get no reply. */
#include <stdio.h>
#include <string.h>

int main(void) {
  static char line[1 << 16];
  static const char reply[] = "{\"id\": 1, \"ok\": false, \"error\": \"unknown cmd nope\"}\n";
  while (fgets(line, sizeof line, stdin) != NULL) {
    if (line[0] == '\n') continue;
    fputs(reply, stdout);
    fflush(stdout);
    if (strstr(line, "\"quit\"") != NULL) break;
  }
  return 0;
}
