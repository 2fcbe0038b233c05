#include "CoreUtils/FileDescriptor.h"

#include <unistd.h>

namespace Zentho::Core::Utils {

FileDescriptor::~FileDescriptor() {
    if (m_fd >= 0)
        ::close(m_fd);
}

}  // namespace Zentho::Core::Utils
