// Compiled only to build the libraries' precompiled header.
