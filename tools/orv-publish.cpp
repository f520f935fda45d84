// orv-publish: signs a served patch set (work in progress).
#include <cstdio>

int main() {
    std::fprintf(stderr, "orv-publish: not built yet\n");
    return 2;
}
