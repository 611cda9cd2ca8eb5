// What the fresh vector maps of one backfill cycle read of the machines,
// gathered once for the cycle.
//
// A fresh map walks the machine table in index order; each machine not yet
// met is evaluated and its result handed to the members of its machine
// group that are not pending. That order (the visits) depends on the
// machines alone, and so does what an evaluated machine offers a step of a
// class, kind and consumable requests (its run class, mode, initiators,
// starters and the resources that could ever serve the requests), and the
// result of a REQUIREMENTS text of the machine's fixed properties on each
// machine. The snapshot keeps the visits once a cycle and fills the offers
// and the requirement results the first time a step asks for them, so the
// first step of every further shape is mapped from the snapshot, without a
// machine lock or an evaluation per machine. It is void exactly when the
// kept maps of the cycle are (VectorMapShapes).
#ifndef CM_VECTORMAPSNAPSHOT_H
#define CM_VECTORMAPSNAPSHOT_H

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

class cmMachine;

class VectorMapSnapshot {
  public:
    // One machine as the map's walk meets it: its bit (the walk's index of
    // it) and the evaluated machine whose result it takes.
    struct Visit {
        cmMachine *machine = nullptr;
        int index = -1;
        int evaluated = -1;  // into evaluated()
    };
    // An evaluated machine and its visits: itself first, then the group
    // members that take its result.
    struct Evaluated {
        cmMachine *machine = nullptr;
        int first = 0;  // into visits()
        int end = 0;
    };
    // What an evaluated machine offers a step of one class, kind and
    // consumable requests. code -1: no run class of the step's class, -2:
    // the machine's mode refuses the kind, 0: resources, initiators and
    // starters (INT_MAX: no bound) follow.
    struct Offer {
        bool known = false;
        int code = 0;
        int resources = 0;
        int initiators = 0;
        int starters = 0;
    };

    bool built() const { return _built; }
    void set_built() { _built = true; }
    std::vector<Visit> &visits() { return _visits; }
    std::vector<Evaluated> &evaluated() { return _evaluated; }

    // The offers of the evaluated machines to steps of one class, kind and
    // requests (key), by evaluated machine; unknown ones not yet known.
    std::vector<Offer> &offers(const std::string &key) {
        std::vector<Offer> &o = _offers[key];
        if (o.size() != _evaluated.size()) o.assign(_evaluated.size(), Offer());
        return o;
    }
    // The results of one REQUIREMENTS text, by visit: kUnknown until asked.
    static constexpr int8_t kUnknown = 1;
    std::vector<int8_t> &requirements(const std::string &text) {
        std::vector<int8_t> &r = _requirements[text];
        if (r.size() != _visits.size()) r.assign(_visits.size(), kUnknown);
        return r;
    }

    void clear() {
        _built = false;
        _visits.clear();
        _evaluated.clear();
        _offers.clear();
        _requirements.clear();
    }

  private:
    bool _built = false;
    std::vector<Visit> _visits;
    std::vector<Evaluated> _evaluated;
    std::unordered_map<std::string, std::vector<Offer>> _offers;
    std::unordered_map<std::string, std::vector<int8_t>> _requirements;
};

#endif
