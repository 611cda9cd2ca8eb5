/*
 * Forwards each order of the file-system monitors to one of the master's services: mail to
 * AdminMail, the switches, drain and resume to LocalOrders, and shutdown to the lifecycle service.
 * It keeps no state besides the context pointer.
 */
#include "master/control/FsOrders.h"

#include "master/control/AdminMail.h"
#include "master/control/LocalOrders.h"
#include "master/settings/MasterContext.h"
#include "master/supervision/MasterLifecycle.h"

void FsOrders::mail(const std::string &subject, const std::string &body) {
    // The 0 leaves the master's log out of the mail.
    _m->adminMail().mail_to_admin(subject.c_str(), string(body.c_str()), 0);
}

int FsOrders::enableLogs(int on) { return _m->localOrders().enableLogs(on); }

void FsOrders::enableSavelogs(int on) { _m->localOrders().enableSavelogs(on); }

void FsOrders::enableAccounting(int on) { _m->localOrders().enableAccounting(on); }

void FsOrders::enableReservationAccounting(int on) {
    _m->localOrders().enableReservationAccounting(on);
}

void FsOrders::drain(int type) { _m->localOrders().sendDrainCommand(type); }

void FsOrders::resume(int type) { _m->localOrders().sendResumeCommand(type); }

void FsOrders::shutdown() { _m->lifecycleService().begin(0); }
