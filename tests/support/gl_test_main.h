// The GL test binaries' own context, for a test that makes another one current.
#pragma once

// Makes the context every test runs on current again.
bool makeTestContextCurrent();
// Leaves the test thread with no GL context current, as a host that broke the
// contract does; makeTestContextCurrent brings it back.
bool makeNoTestContextCurrent();
