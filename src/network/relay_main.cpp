// The relay client as a program of its own.
#include "network/relay_link.hpp"

int main(int argc, char** argv) { return norvane::network::relay_main(argc, argv); }
