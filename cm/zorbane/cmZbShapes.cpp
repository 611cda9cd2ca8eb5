// Partition shapes: the candidate boxes of every size, their rotations
// that fit the machine and the order they are tried in.
#include <algorithm>

#include "cm/zorbane/cmZbMachine.h"
#include "cm/scheduler/Scheduler.h"
#include "coremz/runtime/debug.h"

namespace {

cmZbShape shape_of(int x, int y, int z) {
    cmZbShape s;
    s.x = x;
    s.y = y;
    s.z = z;
    return s;
}

}  // namespace

// Fills entries 0 to n, so the table must hold X*Y*Z + 1 of them. Boxes are stored with ascending
// sides, and bounding them by the sorted machine sides ensures that at least one rotation fits.
void cmZbMachine::computeSizeToShapes() {
    if (sizeToShapes == nullptr) return;
    int sides[3] = {X(), Y(), Z()};
    std::sort(sides, sides + 3);
    const int n = X() * Y() * Z();
    for (int i = 0; i <= n; i++) sizeToShapes[i].clear();
    for (int i = 1; i <= sides[0]; i++)
        for (int j = i; j <= sides[1]; j++)
            for (int k = j; k <= sides[2]; k++)
                sizeToShapes[i * j * k].push_back(shape_of(i, j, k));
    // Runs downward so that a gap takes the shapes of the next larger size that has some: on
    // 2x2x2, size 3 gets those of 4. Entry n holds the whole machine and ends the chain.
    for (int s = n - 1; s >= 0; s--)
        if (sizeToShapes[s].empty()) sizeToShapes[s] = sizeToShapes[s + 1];
}

void cmZbMachine::addValidRotationsOf(const cmZbShape &shape, std::vector<cmZbShape> &out) {
    const int x = shape.x, y = shape.y, z = shape.z;
    const int rotations[6][3] = {{x, y, z}, {x, z, y}, {y, z, x}, {y, x, z}, {z, x, y}, {z, y, x}};
    // Equal sides yield the same rotation more than once; accepted repeats are skipped, including
    // those from earlier calls.
    for (const auto &r : rotations) {
        bool known = false;
        for (const cmZbShape &s : out)
            if (s.x == r[0] && s.y == r[1] && s.z == r[2]) known = true;
        if (known) continue;
        if (r[0] <= X() && r[1] <= Y() && r[2] <= Z()) {
            out.push_back(shape_of(r[0], r[1], r[2]));
            continue;
        }
        string text;
        dprintfToBuf(text, D_NOHEADER, "shape %dx%dx%d does not fit machine %dx%dx%d.\n", r[0],
                     r[1], r[2], X(), Y(), Z());
        dprintfx(D_FULLDEBUG, "ZB: addValidRotationsOf: %s", text.data());
        SchedulingReasons::add(text);
    }
}

void cmZbMachine::sortShapesByRotationPreference(std::vector<cmZbShape> &shapes) {
    const int my = Y(), mz = Z();
    // Spanning the machine in y or z counts most, then a side of 1 there. On 4x4x4, 2x4x1 scores
    // 11005991 and 1x2x4 scores 10006991.
    auto score = [my, mz](const cmZbShape &s) {
        return 10000000 * (s.y == my) + 10000000 * (s.z == mz) + 1000000 * (s.y == 1) +
               1000000 * (s.z == 1) + 1000 * (s.y + s.z) - s.x * s.y * s.z + 999;
    };
    std::stable_sort(
        shapes.begin(), shapes.end(),
        [&score](const cmZbShape &a, const cmZbShape &b) { return score(a) > score(b); });
}
