// The reader of the configuration files: the global file with its
// keywords and their $(NAME) references, the administration file with its
// stanzas and class rules, and the cluster records built from them, into
// one MzConfigContents.
#ifndef COREMZ_CONFIG_CONFIGREADER_H
#define COREMZ_CONFIG_CONFIGREADER_H

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "coremz/config/ConfigContents.h"

class ConfigReader {
  public:
    explicit ConfigReader(MzConfigContents &c) : _c(c) {}

    bool read(const std::string &path, bool named);
    const std::string &error() const { return _error; }

  private:
    bool fail(const std::string &file, int line, const std::string &what);
    bool read_global(const std::string &path);
    void report_fallbacks(const std::string &path);
    bool read_admin(const std::string &path);
    bool admin_line(const std::string &file, int line, std::string_view text);
    bool user_stanza(const std::string &file, int line, ConfigStanza *cls, const std::string &text);
    bool expand(const std::string &text, const std::string &file, int line,
                std::vector<std::string> &stack, std::string &out);
    bool expand_keyword(const std::string &lname, std::vector<std::string> &stack);
    void finish_stanzas();
    // The "default" user sub-stanza of a class, made (empty) when the
    // class has none.
    static ConfigStanza *default_sub(ConfigStanza *cls);
    bool build_cluster();
    bool build_mclusters(MzCluster *cl);
    bool class_label(const std::string &label, int type, const std::string &file, int line);
    bool class_rule(const std::string &file, int line, const std::string &key,
                    const std::string &value);
    ConfigStanza *add_stanza(const std::string &name, int type, const std::string &file, int line);

    MzConfigContents &_c;
    std::string _error;
    ConfigStanza *_current = nullptr;  // stanza being read
    bool _pending_type = false;        // label read, "type =" still to come
    std::string _pending_label;
    int _pending_line = 0;
    // The stanza added last and the stanzas of its type, where the next
    // one is looked for first.
    std::map<std::string, ConfigStanza *> *_last_stanzas = nullptr;
    std::map<std::string, ConfigStanza *>::iterator _last_added;
};

#endif
