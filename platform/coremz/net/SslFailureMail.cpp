/*
 * Builds a mail from catalog texts and the host name and hands it to the local mailer, addressed
 * to the configured administrators. The mailer takes the body line by line, so the formatted text
 * is split first.
 */
#include "coremz/net/SslFailureMail.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "coremz/config/MzConfig.h"
#include "coremz/net/Mailer.h"
#include "coremz/runtime/Catalog.h"
#include "coremz/runtime/debug.h"

void send_ssl_failure_mail(MzConfig *config) {
    dprintfx(D_MUSTER, "Reporting SSL initialization failure to administrators.\n");
    string admins = config ? config->param_string("MIROZ_ADMIN") : string();
    string to;
    const char *p = admins.data();
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == ',') p++;
        const char *b = p;
        while (*p && *p != ' ' && *p != '\t' && *p != ',') p++;
        // Any mix of blanks, tabs and commas becomes one blank after each name: "a, b" turns into
        // "a b ".
        if (p > b) to += string(b, int(p - b)) + " ";
    }
    char host[256] = {0};
    // The size passed leaves the last zero byte untouched, so a cut-off name is still terminated.
    if (gethostname(host, sizeof host - 1) != 0) strcpy(host, "localhost");
    string subject = Catalog::message(20, 32, "Mirozen Problem\n");
    // The catalog text ends in a newline, which a subject line must not contain.
    std::string subj(subject.data());
    while (!subj.empty() && (subj.back() == '\n' || subj.back() == ' ')) subj.pop_back();
    LocalMailer m;
    m.initialize(to.data(), "", subj.c_str());
    string body = Catalog::message(
        54, 8,
        "Mirozen is unable to initialize the SSL security environment on machine %s.\nMulticluster "
        "processing will be disabled on the machine.\n\n");
    char text[2048];
    snprintf(text, sizeof text, body.data(), host);
    std::string t(text);
    size_t start = 0;
    while (start < t.size()) {
        size_t nl = t.find('\n', start);
        if (nl == std::string::npos) nl = t.size();
        // Passing the line through "%s" keeps a percent sign in it from being read as a format.
        // Empty lines are kept: "a\n\n" gives "a" and an empty line.
        m.append_line("%s", t.substr(start, nl - start).c_str());
        start = nl + 1;
    }
    m.send();
}
