// The GL test binaries' own context, for a test that makes another one current.
#pragma once

// Makes the context every test runs on current again.
bool makeTestContextCurrent();
