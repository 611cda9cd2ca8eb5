// The mail to the administrators (MIROZ_ADMIN) when a daemon cannot set up
// the secured links between clusters and so turns multicluster processing
// off on its machine.
#ifndef COREMZ_SSLFAILUREMAIL_H
#define COREMZ_SSLFAILUREMAIL_H

class MzConfig;

void send_ssl_failure_mail(MzConfig *config);

#endif
