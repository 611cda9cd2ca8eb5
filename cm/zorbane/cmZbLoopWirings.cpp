// Wirings derived from a fully connected X loop: the loop with one or two
// of its base partitions left out, passing through their switches.
#include "cm/zorbane/cmZbMachine.h"
#include "coremz/runtime/debug.h"

namespace {

// Makes a wiring with its masks sized for this machine: one flag per X position, set for the
// chosen base partitions, and one per wire of the first line, all still false. A position outside
// the machine is skipped, and a null line gives an empty wire mask.
cmZbWiring fresh_wiring(cmZbMachine &m, const std::vector<cmZbBP *> &chosen) {
    cmZbWiring w;
    w.bp_mask.assign(static_cast<size_t>(m.X()), false);
    std::vector<cmZbWire *> *origin = m.line(0, 0, 0);
    w.wire_mask.assign(origin ? origin->size() : 0, false);
    for (cmZbBP *b : chosen)
        if (b->grid_position.x >= 0 && b->grid_position.x < m.X())
            w.bp_mask[static_cast<size_t>(b->grid_position.x)] = true;
    return w;
}

// The wires must be set before the wiring is printed and added, as both use what setWires()
// stored.
void enter(cmZbMachine &m, cmZbWiring &w, const std::vector<cmZbWire *> &wires,
           const std::vector<cmZbBP *> &bps, zb_connection_t c) {
    w.setWires(wires, bps);
    dprintfx(D_SANDBOX,
             c == ZB_MESH ? "ZB: sizeToWirings MESH X bps=%d %s\n"
                          : "ZB: sizeToWirings TORUS X bps=%d %s\n",
             static_cast<int>(bps.size()), w.toString(true).data());
    m.addNewWiring(ZB_DIM_X, c, w);
}

}  // namespace

// Leaves out one base partition B[e] at a time. Wires 3e-1 and 3e are the two that join B[e] to
// its switch. With N=4 and e=1 the mesh is wires 6 to 11, and the torus adds 0, 1, 4 and 5,
// leaving out just 2 and 3.
void cmZbMachine::computeSizeToWiringsFromFullyConnectedTorusLoop(std::vector<cmZbWire *> W,
                                                                  std::vector<cmZbBP *> B) {
    const int N = static_cast<int>(B.size());
    // The index sums below rely on exactly three wires per base partition, so any other loop adds
    // no wirings.
    if (N < 2 || static_cast<int>(W.size()) != 3 * N) return;
    // Folds any index into 0 to 3N-1, so a run of wires may pass the end of the loop and go on at
    // its start.
    auto wire = [&](int i) { return W[static_cast<size_t>(((i % (3 * N)) + 3 * N) % (3 * N))]; };
    for (int e = 1; e <= N - 1; e++) {
        std::vector<cmZbBP *> bps;
        for (int k = 1; k <= N - 1; k++) bps.push_back(B[static_cast<size_t>((e + k) % N)]);
        std::vector<cmZbWire *> mesh;
        // From t_(e+1) up to f_(e-1): all wires but the six around B[e].
        for (int i = 3 * (e + 1); i <= 3 * (e + 1) + 3 * N - 7; i++) mesh.push_back(wire(i));
        cmZbWiring w = fresh_wiring(*this, bps);
        enter(*this, w, mesh, bps, ZB_MESH);
        // The torus is the mesh closed through the switch of B[e], over the same base partitions,
        // so w is used again.
        std::vector<cmZbWire *> torus = mesh;
        int c = 3 * (e - 1) + 4;
        if (c >= 3 * N) c -= 3 * N;
        torus.push_back(wire(3 * (e - 1)));
        torus.push_back(wire(3 * (e - 1) + 1));
        torus.push_back(wire(c));
        torus.push_back(wire(c + 1));
        enter(*this, w, torus, bps, ZB_TORUS);
    }
}

// Leaves out two base partitions, B[p+2] and B[q]. The mesh breaks at B[p+2] and passes B[q]
// through its switch, without wires 3q-1 and 3q. With N=5, p=0 and q=4 the mesh is wires 9, 10,
// 13, 14, 0, 1 and 2; the torus adds 3, 4, 7 and 8.
void cmZbMachine::computeSizeToWiringsFromFullyConnectedTorusLoop2(std::vector<cmZbWire *> W,
                                                                   std::vector<cmZbBP *> B) {
    const int N = static_cast<int>(B.size());
    if (N < 5 || static_cast<int>(W.size()) != 3 * N) return;
    auto wire = [&](int i) { return W[static_cast<size_t>(((i % (3 * N)) + 3 * N) % (3 * N))]; };
    // Bounds the number of pairs: 1 for N=5 or 6, 2 for N=7 or 8.
    const int p_end = (N - 5) / 2 + 1;
    for (int p = 0, q = N - 1;;) {
        std::vector<cmZbBP *> bps;
        for (int i = p + 3; i <= q - 1; i++) bps.push_back(B[static_cast<size_t>(i)]);
        for (int i = q + 1; i <= N - 1; i++) bps.push_back(B[static_cast<size_t>(i)]);
        for (int i = 0; i <= p + 1; i++) bps.push_back(B[static_cast<size_t>(i)]);
        std::vector<cmZbWire *> mesh;
        for (int i = 3 * p + 9; i <= 3 * q - 2; i++) mesh.push_back(wire(i));
        for (int i = 3 * q + 1; i <= 3 * N - 1; i++) mesh.push_back(wire(i));
        for (int i = 0; i <= 3 * p + 2; i++) mesh.push_back(wire(i));
        cmZbWiring w = fresh_wiring(*this, bps);
        enter(*this, w, mesh, bps, ZB_MESH);
        std::vector<cmZbWire *> torus = mesh;
        int c = 3 * p + 7;
        if (c >= 3 * N) c -= 3 * N;
        torus.push_back(wire(3 * p + 3));
        torus.push_back(wire(3 * p + 4));
        torus.push_back(wire(c));
        torus.push_back(wire(c + 1));
        enter(*this, w, torus, bps, ZB_TORUS);
        q--;
        // The pair closes in from both sides, for N=7 first B[2] and B[6], then B[3] and B[5]. It
        // stops before the two would become neighbours with no base partition between them.
        if (q <= p + 3) break;
        p++;
        if (p == p_end) break;
    }
}
