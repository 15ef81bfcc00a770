"""Package-name and accent functions against the tables of their rules and unicodedata."""
import unicodedata

import pytest

# Letters whose rule departs from a plain canonical decomposition.
LATIN1_EXCEPTIONS = {"Ð": "D", "ð": "d", "Ø": "O", "ø": "o", "Þ": "P", "þ": "p"}
EXTENDED_A_REPLACED = set("ŠšŸŽž")


def without_marks(ch):
    return "".join(c for c in unicodedata.normalize("NFD", ch) if not unicodedata.combining(c))


def test_remove_accents_against_unicodedata(r):
    for code in range(0xC0, 0x100):
        ch = chr(code)
        expected = LATIN1_EXCEPTIONS.get(ch, without_marks(ch))
        assert r.remove_accents(ch) == expected, hex(code)
    for code in range(0x140, 0x180):  # lead byte C5
        ch = chr(code)
        expected = without_marks(ch) if ch in EXTENDED_A_REPLACED else ch
        assert r.remove_accents(ch) == expected, hex(code)


@pytest.mark.parametrize("text,expected", [
    ("Évian", "Evian"), ("Œuvre", "Œuvre"), ("Ærøskøbing", "Ærøskøbing".replace("ø", "o")),
    ("ß æ", "ß æ"), ("price 5€", "price 5€"), ("日本", "日本"), ("plain", "plain"), ("", ""),
])
def test_remove_accents_cases(r, text, expected):
    assert r.remove_accents(text) == expected


@pytest.mark.parametrize("text,expected", [
    ("Éditeur PDF: rev 2.0", "Editeur~PDF_~rev~2.0"), ("my app/1", "my~app_1"),
    ("a#b*c,d/e:f?g\\h|i", "a_b_c_d_e_f_g_h_i"), ("x!\"$%&'()+;<>@[]^`{}y", "xy"),
    ("ok-1.2=3_~", "ok-1.2=3_~"), ("αβ tools", "~tools"), ("Œuvre", "uvre"), ("tab\there\x7f", "tabhere"),
])
def test_make_valid_package_name(r, text, expected):
    assert r.make_valid_package_name(text) == expected


def test_argument_errors_are_the_interpreters(r):
    with pytest.raises(TypeError):
        r.remove_accents()
    with pytest.raises(TypeError):
        r.make_valid_package_name(1)
    assert r.remove_accents.__doc__ == "remove_accents(s:str)->str"
