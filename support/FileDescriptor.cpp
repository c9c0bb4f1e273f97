#include "FileDescriptor.h"

#include <unistd.h>

void FileDescriptor::reset(int next) {
    // close(2) is not retried on EINTR: on Linux the descriptor is released whatever it returns.
    if (descriptor >= 0)
        ::close(descriptor);
    descriptor = next;
}
