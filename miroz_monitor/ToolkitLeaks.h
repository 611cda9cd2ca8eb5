// The X toolkit and Motif keep their caches (font lists, resource
// databases, translations) until the process ends and never free them; a
// leak check at exit would report them as ours. Included once by each
// program and each test program that exits through the toolkit.
#ifndef MIROZ_MONITOR_TOOLKITLEAKS_H
#define MIROZ_MONITOR_TOOLKITLEAKS_H

extern "C" const char *__lsan_default_suppressions() {
    return "leak:libXm.so\nleak:libXt.so\nleak:libX11.so\nleak:libXft.so\nleak:libfontconfig.so\n"
           "leak:libXrender.so\nleak:libxcb.so\n";
}

#endif
