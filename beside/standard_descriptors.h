#pragma once

// Makes sure descriptors 0, 1 and 2 are open before a program opens anything else: one that its starter
// closed (`<&-`, `>&-`, `2>&-`) is opened on /dev/null, standard input for writing only and the outputs
// for reading only, so that using a closed one still fails as it would have (as in cat). Otherwise the
// first file the program opens takes the free number, and what it means for standard input, output or
// error reads from or lands in that file: an archive's own bytes stored as "standard input", a message
// written into a key file. Called first in every main, on the one thread there is then. False, with
// errno set, when /dev/null could not be opened for a closed one; the program must not go on then.
bool OpenStandardDescriptors();
