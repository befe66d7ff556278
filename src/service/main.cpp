// strovik: reports the status of Minecraft servers over HTTP.
#include "service/startup.hpp"

int main(int argc, char** argv) { return strovik::runService(argc, argv, STROVIK_VERSION); }
