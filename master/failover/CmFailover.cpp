/*
 * Decides who acts as central manager, from the ranked list, the time each machine was last heard
 * and the role of the local one. init sets list and role and must run first; after that the timer
 * drives timerAction, which either sends heartbeats or judges the machines ranked before, while
 * inbound commands enter through heartbeat, notify, request, retiring and timeout. Taking over and
 * stepping back go through enterCmState and exitCmState, and effects on the outside go through
 * _act. _current is the index of the machine being watched, _my the local one, and the time now is
 * passed in by the caller.
 */
#include "master/failover/CmFailover.h"

#include "coremz/runtime/debug.h"
#include "master/settings/MasterSettings.h"

bool CmFailover::sameHost(const std::string &a, const std::string &b) {
    return master_settings::sameHost(a, b);
}

// The first match wins, so a machine listed twice has the rank of its earlier entry.
int CmFailover::indexOf(const std::string &host) const {
    for (size_t i = 0; i < _list.size(); i++)
        if (sameHost(_list[i].host, host)) return int(i);
    return -1;
}

// A sole central manager has nobody to send heartbeats to, so it needs no timer. With heartbeat 2
// and time-out 4, an acting machine in a longer list gets 2, a stand-by 4 and a machine without a
// role 0.
int CmFailover::cmrInterval() const {
    if (_state == ACTING) return _list.size() > 1 ? _heartbeat : 0;
    if (_state == STANDBY) return _timeout;
    return 0;
}

void CmFailover::init(const std::vector<std::string> &cms, const std::string &local, bool canServe,
                      int heartbeat, int timeout, time_t now) {
    _state = NONE;
    _current = 0;
    _my = 0;
    _flags = 0;
    _local = local;
    _heartbeat = heartbeat > 0 ? heartbeat : 300;
    // Unless configured, the time-out spans six heartbeats, 1800 s for the default 300, so a few
    // lost ones do not cause a take-over.
    _timeout = timeout > 0 ? timeout : 6 * _heartbeat;
    _last_heartbeat_sent = 0;
    _last_heartbeat_check = 0;
    // Until something else is heard, the first machine listed is taken to be the central manager.
    _last_known = cms.empty() ? std::string() : cms[0];
    dprintfx(D_ALWAYS, "CentralManager = %s\n", _last_known.c_str());
    _act.removeRecord();

    if (!cms.empty() && sameHost(cms[0], local)) {
        _flags |= PRIMARY;
        _state = ACTING;
        _state_time = now;
        dprintfx(D_FULLDEBUG, "Primary CM machine is %s\n", local.c_str());
    } else {
        bool listed = false;
        for (const std::string &c : cms)
            if (sameHost(c, local)) listed = true;
        if (listed) {
            _flags |= ALTERNATE;
            dprintfx(D_FULLDEBUG, "%s is an alternate CM machine \n", local.c_str());
            if (!canServe) {
                dprintfx(D_ALWAYS, "%s is unable to serve as alternate central manager\n",
                         local.c_str());
                _act.mail("Mirozen Problem\n",
                          "Machine is unable to serve as an alternate central manager", 5);
                // Without the flag and with the state still NONE, this machine gets no timer
                // period and treats notices like an unlisted one.
                _flags &= ~ALTERNATE;
            } else {
                _state = STANDBY;
                _state_time = now;
            }
        }
    }

    _list.clear();
    for (size_t j = 0; j < cms.size(); j++) {
        // Each machine starts as alive and heard just now, so none can be judged dead before a
        // full time-out has passed since init.
        _list.push_back({cms[j], now, 1});
        if (sameHost(cms[j], local)) _my = int(j);
        dprintfx(D_FULLDEBUG, "Adding machine %s to cmr_list\n", cms[j].c_str());
    }
    // The first entry that names this machine counts.
    int mine = indexOf(local);
    if (mine >= 0) _my = mine;
}

void CmFailover::timerAction(time_t now) {
    dprintfx(D_FULLDEBUG, "Entering %s at %d.\n", __PRETTY_FUNCTION__, int(now));
    // The two blocks are separate tests, not an else: a stand-by that takes over in the first one
    // reaches the second as ACTING. enterCmState has set _last_heartbeat_sent to now by then, so
    // the heartbeats do not go out twice.
    if (_state == STANDBY) {
        dprintfx(D_FULLDEBUG, "In stand-by state, Last heartbeat check was at %d.\n",
                 int(_last_heartbeat_check));
        if (now - _last_heartbeat_check >= _timeout) {
            dprintfx(D_FULLDEBUG, "Checking for heartbeat.\n");
            _last_heartbeat_check = now;
            checkOnCm(now);
        }
    }
    if (_state == ACTING) {
        dprintfx(D_FULLDEBUG, "In active state, Last heartbeat was sent at %d.\n",
                 int(_last_heartbeat_sent));
        if (now - _last_heartbeat_sent >= _heartbeat) {
            dprintfx(D_FULLDEBUG, "Queuing heartbeats.\n");
            _last_heartbeat_sent = now;
            sendHeartbeats();
        }
    }
}

void CmFailover::checkOnCm(time_t now) {
    if (_state != STANDBY) return;
    // Only machines ranked before this one are ever marked dead, so only their heartbeats can
    // later count as a return.
    for (int i = 0; i < _my && i < int(_list.size()); i++)
        if (now - _list[size_t(i)].lastHeard >= _timeout) _list[size_t(i)].alive = 0;
    if (_current < 0 || _current >= int(_list.size())) return;
    // The watch moves one rank per check, which gives the machine ranked next the chance to take
    // over first. For the third of three with a time-out of 4 s from 1000: at 1004 _current goes
    // from 0 to 1, at 1008 it is next to _my and the take-over starts.
    if (!_list[size_t(_current)].alive) {
        dprintfx(D_ALWAYS, "NOT receiving heartbeat from central manager %s\n",
                 _list[size_t(_current)].host.c_str());
        if (_current + 1 == _my)
            enterCmState(now);
        else if (_current + 1 < _my)
            _current++;
    }
}

void CmFailover::enterCmState(time_t now) {
    dprintfx(D_ALWAYS, "Alternate central manager %s will become an active central manager\n",
             _local.c_str());
    // This comes before any change of state, so a failure leaves role, watch and last known
    // manager untouched and a later check tries again.
    if (!_act.startNegotiator()) {
        // It cannot serve: it stays in stand-by, silent, so that the next
        // alternate takes over in its turn.
        dprintfx(D_ALWAYS,
                 "The negotiator cannot be started on %s; it stays a stand-by central "
                 "manager.\n",
                 _local.c_str());
        _act.mail("Mirozen Problem\n",
                  "Central manager recovery failed: the negotiator cannot be started on " + _local,
                  20);
        return;
    }
    changeLastKnown(_local);
    // Makes the local machine the watched one, which lets notify move the watch back to an earlier
    // rank.
    updateEntry(_my, now);
    _act.setCmrInterval(_heartbeat);
    // The first heartbeats go out below without waiting for the timer, so the interval counts from
    // here.
    _last_heartbeat_sent = now;
    _state = ACTING;
    _state_time = now;
    sendHeartbeats();
    _act.mail("Mirozen Problem\n", "Central manager recovery took place", 20);
    _act.setScheddHostInterval(5000);
}

void CmFailover::exitCmState(int index, time_t now) {
    dprintfx(D_ALWAYS, "Alternate central manager %s will return to stand-by state\n",
             _local.c_str());
    if (index >= 0 && index < int(_list.size())) {
        dprintfx(D_FULLDEBUG, "Master::exit_CM_state - about to send CM_RETIRING to %s\n",
                 _list[size_t(index)].host.c_str());
        _act.sendRetiring(_list[size_t(index)].host);
    }
    _state = STANDBY;
    _state_time = now;
    // Watching resumes at the machine that came back, with a fresh time, so it has a full time-out
    // before it can be judged silent.
    updateEntry(index, now);
    _act.stopNegotiator();
    _act.setCmrInterval(_timeout);
    _last_heartbeat_check = now;
    _act.mail("Mirozen Information\n", "Alternate central manager returned to stand-by state", 20);
    _act.setScheddHostInterval(0);
}

void CmFailover::sendHeartbeats() {
    // Those ranked before are left out: hearing from this machine would not change their role.
    for (size_t i = size_t(_my) + 1; i < _list.size(); i++) {
        dprintfx(D_FULLDEBUG, "Sending heartbeat to %s.\n", _list[i].host.c_str());
        _act.sendHeartbeat(_list[i].host);
    }
}

void CmFailover::updateEntry(int i, time_t now) {
    if (i < 0 || i >= int(_list.size())) return;
    _current = i;
    _list[size_t(i)].alive = 1;
    _list[size_t(i)].lastHeard = now;
}

void CmFailover::changeLastKnown(const std::string &cm) {
    _last_known = cm;
    dprintfx(D_ALWAYS, "Switching central manager to %s\n", cm.c_str());
    _act.switchTo(cm);
}

void CmFailover::heartbeat(const std::string &sender, time_t now) {
    dprintfx(D_FULLDEBUG, "Received heartbeat from machine = %s\n", sender.c_str());
    int i = indexOf(sender);
    if (i < 0) return;
    Entry &e = _list[size_t(i)];
    bool was_alive = e.alive != 0;
    e.alive = 1;
    e.lastHeard = now;
    // Only the change from dead to alive is treated as a notice; routine heartbeats just refresh
    // the time. The listed name is passed on, so a sender "cm1" is recorded as "cm1.example.com".
    if (!was_alive) notify(e.host, now);
}

void CmFailover::notify(const std::string &cm, time_t now) {
    dprintfx(D_FULLDEBUG, "Received CM_NOTIFY from machine = %s\n", cm.c_str());
    if (isPrimary()) return;
    if (_flags & ALTERNATE) {
        int i = indexOf(cm);
        if (i >= 0) {
            // A machine ranked the same or later cannot displace this one.
            if (i >= _my) return;
            if (_state == ACTING)
                exitCmState(i, now);
            else if (_current > i)
                updateEntry(i, now);
        }
    }
    if (cm.empty()) return;
    // Reached also for a manager that is not listed, and by machines without a role, which follow
    // whatever name they are told.
    changeLastKnown(cm);
    _act.notifyLocalDaemons(_last_known);
}

void CmFailover::localNegotiatorStarted(const std::vector<std::string> &clusterMachines) {
    for (size_t i = size_t(_my) + 1; i < _list.size(); i++) {
        dprintfx(D_FULLDEBUG, "Notifying %s, that central manager is %s\n", _list[i].host.c_str(),
                 _last_known.c_str());
        _act.sendNotify(_list[i].host, _last_known);
    }
    _act.notifyLocalDaemons(_last_known);
    for (const std::string &m : clusterMachines) {
        // Listed machines are skipped: those ranked after this one were told above, and those
        // before it are not told at all.
        if (indexOf(m) >= 0) continue;
        dprintfx(D_FULLDEBUG, "Notifying %s, that central manager is %s\n", m.c_str(),
                 _last_known.c_str());
        _act.sendNotify(m, _last_known);
    }
}

void CmFailover::request(const std::string &sender) {
    if (_state == ACTING) _act.sendNotify(sender, _last_known);
}

int CmFailover::retiring(const std::string &sender, time_t now) {
    dprintfx(D_FULLDEBUG, "Received CM_retiring from machine = %s\n", sender.c_str());
    // Just after becoming active a retiring message is ignored. The comparison is strict: active
    // since 1000 with a heartbeat of 2, it is ignored at 1002 and acted on at 1003.
    if (_state != ACTING || now - _state_time <= _heartbeat) return 0;
    dprintfx(D_ALWAYS, "Recycling the negotiator due to retiring alternate central manager %s\n",
             sender.c_str());
    _act.recycleNegotiator();
    return 1;
}

void CmFailover::timeout(const std::string &cm) {
    dprintfx(D_FULLDEBUG, "Received timeout on central manager \"%s\"\n", cm.c_str());
    // The daemon is merely out of date, so telling it the right name is enough and no other
    // machine is asked.
    if (!sameHost(cm, _last_known)) {
        dprintfx(D_FULLDEBUG, "A daemon's central manager \"%s\" does not match master's \"%s\"\n",
                 cm.c_str(), _last_known.c_str());
        _act.notifyLocalDaemons(_last_known);
        return;
    }
    if (_state == ACTING) {
        dprintfx(D_FULLDEBUG, "This machine is an active central manager\n");
        // An acting machine whose negotiator is not running falls through and asks the listed
        // machines, itself included.
        if (_act.negotiatorRunning()) {
            std::string text =
                "A local Mirozen daemon was unable to connect to the central "
                "manager on " +
                _local + ".\n";
            dprintfx(D_ALWAYS, "%s", text.c_str());
            _act.mail("Mirozen Problem\n", text, 0);
            return;
        }
    }
    dprintfx(D_FULLDEBUG, "Sending CM_REQUEST to %d potential central managers\n",
             int(_list.size()));
    for (const Entry &e : _list) {
        dprintfx(D_ALWAYS, "Sending central manager request to %s\n", e.host.c_str());
        _act.sendRequest(e.host);
    }
}
