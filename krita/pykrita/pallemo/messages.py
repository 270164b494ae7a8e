"""The plug-in's own words in the languages it speaks beside English: messages.tsv beside this
file (one message a line: the language, the English text as the plug-in has it, and its
translation, tab-separated; the format of gimp/messages.tsv). The language is Krita's interface
language: Krita puts the one chosen under Settings > Switch Application Language into $LANGUAGE
before its plug-ins load; where none is chosen, the locale's ($LANGUAGE, $LC_ALL, $LC_MESSAGES,
$LANG, as gettext reads them). The blend functions' names are the module's own in every language."""
import os

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "messages.tsv")


def read_table(path=TABLE):
    """{language: {English: translation}} from a table of that format."""
    table = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            fields = line.split("\t")
            if len(fields) != 3 or not all(fields):
                raise ValueError("%s:%d: not language<TAB>English<TAB>translation" % (path, number))
            table.setdefault(fields[0], {})[fields[1]] = fields[2]
    return table


try:
    TRANSLATIONS = read_table()
except (OSError, ValueError):  # a damaged install speaks English rather than not load
    TRANSLATIONS = {}


def language_names(environ=None):
    """The languages asked for, most wanted first: $LANGUAGE (a list separated by colons, which
    Krita sets with no locale beside it), then $LC_ALL, $LC_MESSAGES or $LANG, the first that is set."""
    environ = os.environ if environ is None else environ
    locale = next((environ[k] for k in ("LC_ALL", "LC_MESSAGES", "LANG") if environ.get(k)), "")
    names = [n for n in environ.get("LANGUAGE", "").split(":") if n]
    return names + [locale] if locale else names


def language(names=None, languages=None):
    """The language of the table to speak: the first of `names` (by default language_names()) the
    table has, ja of ja_JP.UTF-8@variant alike; English where an English or C locale comes first,
    or none is known."""
    names = language_names() if names is None else names
    languages = TRANSLATIONS if languages is None else languages
    for name in names:
        code = name.split("@")[0].split(".")[0].split("_")[0].split("-")[0]
        if code in languages:
            return code
        if code in ("en", "C", "POSIX"):
            return "en"
    return "en"


def _(text):
    """`text` in the interface's language, where the table has it."""
    return TRANSLATIONS.get(language(), {}).get(text, text)
