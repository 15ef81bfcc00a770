"""render_mustache of a 10 KiB template over 1,000 rows beside pystache and jinja2 (both compiled
once); evaluate beside simpleeval; build_qrcode_png beside segno and qrcode, all with mask 0."""
import io

from harness import Benchmark

ROWS = [{"name": f"package-{i}", "version": f"1.{i % 50}.{i % 7}", "size": i * 1013, "ok": i % 3 == 0,
         "tags": ["a", "b", "c"][: i % 4]} for i in range(1000)]
ROW = ("<tr><td>{{name}}</td><td>{{version}}</td><td>{{size}}</td>{{#ok}}<td class=\"ok\">yes</td>{{/ok}}"
       "{{^ok}}<td>no</td>{{/ok}}<td>{{#tags}}<span>{{.}}</span>{{/tags}}</td></tr>\n")
FILLER = "<p>Deployment report: every package listed below was checked by the agent.</p>\n"
TEMPLATE = "<html><body><h1>{{title}}</h1>\n" + FILLER * ((10240 - len(ROW)) // len(FILLER)) + \
           "<table>{{#rows}}" + ROW + "{{/rows}}</table></body></html>\n"
DATA = {"title": "Packages", "rows": ROWS}
JINJA = TEMPLATE.replace("{{#rows}}", "{% for row in rows %}").replace("{{/rows}}", "{% endfor %}") \
    .replace("{{name}}", "{{row.name}}").replace("{{version}}", "{{row.version}}").replace("{{size}}", "{{row.size}}") \
    .replace("{{#ok}}", "{% if row.ok %}").replace("{{/ok}}", "{% endif %}").replace("{{^ok}}", "{% if not row.ok %}") \
    .replace("{{#tags}}", "{% for t in row.tags %}").replace("{{/tags}}", "{% endfor %}").replace("{{.}}", "{{t}}")

EXPRESSION, PY_EXPRESSION = "(x * 2 + y) / 3 > 10 and name = 'agent'", "(x * 2 + y) / 3 > 10 and name == 'agent'"
VARS = {"x": 21, "y": 4.5, "name": "agent"}
QR_TEXT = "otpauth://totp/Example:alice@example.org?secret=JBSWY3DPEHPK3PXP&issuer=Example&digits=6&period=30"


def _ours_render(r):
    return lambda: r.render_mustache(TEMPLATE, DATA)


def _same_page(r, render):
    """The peer's render, once checked to give our page byte for byte: a ratio of different work
    would say nothing."""
    if render() != r.render_mustache(TEMPLATE, DATA):
        raise AssertionError("the peer renders another page than ours")
    return render


def _pystache(r):
    import pystache
    parsed = pystache.parse(TEMPLATE)
    renderer = pystache.Renderer()
    return _same_page(r, lambda: renderer.render(parsed, DATA))


def _jinja(r):
    import jinja2
    # Mustache keeps the template's last line break; jinja2 drops it unless told.
    template = jinja2.Environment(autoescape=True, keep_trailing_newline=True).from_string(JINJA)
    return _same_page(r, lambda: template.render(**DATA))


def _simpleeval(r):
    from simpleeval import SimpleEval
    evaluator = SimpleEval(names=VARS)
    return lambda: evaluator.eval(PY_EXPRESSION)


def _segno(r):
    import segno

    def png():
        out = io.BytesIO()
        segno.make_qr(QR_TEXT, error="m", mask=0, boost_error=False).save(out, kind="png", scale=6, border=2)
        return out.getvalue()
    return png


def _qrcode(r):
    import qrcode
    from qrcode.image.pure import PyPNGImage

    def png():
        code = qrcode.QRCode(error_correction=qrcode.constants.ERROR_CORRECT_M, mask_pattern=0, box_size=6, border=2,
                             image_factory=PyPNGImage)
        code.add_data(QR_TEXT)
        out = io.BytesIO()
        code.make_image().save(out)
        return out.getvalue()
    return png


# The same rows with one member that only the conversion takes (a key that is not a str): data
# that is not read in place is converted first, and this is what that costs.
CONVERTED_DATA = {**DATA, 0: None}

BENCHMARKS = [
    Benchmark("render_mustache 10 KiB x 1,000 rows", _ours_render, {"pystache": _pystache, "jinja2": _jinja},
              unit="renders"),
    Benchmark("render_mustache, the same data converted", lambda r: lambda: r.render_mustache(TEMPLATE, CONVERTED_DATA),
              {"pystache": _pystache}, unit="renders"),
    Benchmark("evaluate", lambda r: lambda: r.evaluate(EXPRESSION, VARS), {"simpleeval": _simpleeval}),
    Benchmark("build_qrcode_png (version 6, size 6)", lambda r: lambda: r.build_qrcode_png(QR_TEXT, 6),
              {"segno": _segno, "qrcode": _qrcode}),
]
