// Windows: the probe client runs nvprobe in a job object that ends everything it starts.

#include "Descendants.h"

namespace Zentho::Nvprobe {

void AdoptDescendants() {}

void EndDescendants() {}

}  // namespace Zentho::Nvprobe
