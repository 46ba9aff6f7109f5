#pragma once
// Test binary only: after confinement, tries what a confined probe must not
// be able to do, and writes each outcome to a descriptor the test passed in.

#include "confine/confine.h"

namespace qorva::probe {

/// With QORVA_TEST_ESCAPE_FD (an open descriptor) and QORVA_TEST_ESCAPE_DIR
/// (a writable directory holding a file "existing") set, writes one line per
/// step of `confined` ("confine noNewPrivs 1", ...), then one line per
/// attempt: "<name> allowed" or "<name> refused <errno name>", and closes the
/// descriptor. Does nothing when either is unset.
void tryEscapes(const confine::ConfineOutcome& confined);

}  // namespace qorva::probe
