#include "line.h"

#include <unistd.h>

void Line::dropCopy() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}
