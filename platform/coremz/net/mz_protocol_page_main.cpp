// Writes the protocol page: to standard output, or with --write FILE to
// FILE; with --check FILE exits 1 when FILE differs from the page.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "coremz/net/ProtocolPage.h"

int main(int argc, char **argv) {
    std::string page = protocol_page();
    if (argc == 1) {
        std::cout << page;
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "--write") == 0) {
        std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
        out << page;
        out.close();
        if (!out) {
            fprintf(stderr, "mz_protocol_page: cannot write %s\n", argv[2]);
            return 2;
        }
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "--check") == 0) {
        std::ifstream in(argv[2], std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        if (!in || text.str() != page) {
            fprintf(stderr, "mz_protocol_page: %s is not the page the declarations give\n",
                    argv[2]);
            return 1;
        }
        return 0;
    }
    fprintf(stderr, "usage: mz_protocol_page [--write FILE | --check FILE]\n");
    return 2;
}
