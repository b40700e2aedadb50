// SPDX-License-Identifier: MIT
#pragma once

// The host's Qt application object, which every check needs: without a QCoreApplication
// Qt delivers no events, so no reply, signal or time limit ever reaches a worker.
namespace ApplicationWatch {

// True while the process has a QCoreApplication. From the first call that sees one, its
// destruction is watched: from then on Gone() is true (until a new one appears) and the
// library's transfers are broken off. Any thread.
bool Present();

// True once the application object a check may be waiting on has been destroyed. Any thread.
bool Gone();

// At the library's unload: the application object no longer calls into its code.
void Stop();

} // namespace ApplicationWatch
