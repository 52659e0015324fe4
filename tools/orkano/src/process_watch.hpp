#pragma once

namespace orkano {

// True once the process is gone. A zombie counts as gone: its owner may not
// reap it for a while, and it will never run again.
bool process_gone(long long pid);

}  // namespace orkano
