"""Decoding of RPC parameters in the byte forms a driver writes them."""

import datetime
import decimal
import unittest

from tdsserver import sqltypes, wire
from tdsserver.rpc import parse_rpc

TDS7 = wire.Flavour(True)
TDS42 = wire.Flavour(False)


def name7(text):
    return bytes([len(text)]) + text.encode('utf-16-le')


class ParamDecodingTest(unittest.TestCase):
    def test_parameter_forms(self):
        # (flavour, bytes after the name, type, value, output)
        cases = [
            (TDS7, b'\x00\x38\x05\x00\x00\x00', 'int', 5, False),                      # INT4 fixed
            (TDS7, b'\x01\x26\x04\x00', 'int', None, True),                            # INTN NULL, output
            (TDS7, b'\x00\x26\x08\x08' + (2 ** 40).to_bytes(8, 'little'), 'bigint', 2 ** 40, False),
            (TDS7, b'\x00\xe7\x64\x00\xff\xff', 'nvarchar', None, False),              # NVARCHAR NULL
            (TDS7, b'\x00\xe7\x64\x00\x04\x00h\x00i\x00', 'nvarchar', 'hi', False),
            (TDS7, b'\x00\xa7\x0a\x00\x03\x00abc', 'varchar', 'abc', False),
            (TDS7, b'\x00\x6c\x11\x0a\x02\x06\x01' + (12345).to_bytes(5, 'little'), 'numeric',
             decimal.Decimal('123.45'), False),
            (TDS7, b'\x00\x6a\x11\x05\x00\x00', 'decimal', None, False),
            (TDS7, b'\x00\x63\x08\x00\x00\x00\x08\x00\x00\x00' + 'abcd'.encode('utf-16-le'), 'ntext', 'abcd', False),
            (TDS7, b'\x00\x63\x00\x00\x00\x00\xff\xff\xff\xff', 'ntext', None, False),
            (TDS7, b'\x00\x22\x02\x00\x00\x00\x02\x00\x00\x00\x01\x02', 'image', b'\x01\x02', False),
            (TDS7, b'\x00\x1f', 'int', None, False),                                   # the NULL type
            (TDS7, b'\x00\x68\x01\x01\x01', 'bit', True, False),
            (TDS7, b'\x00\x6d\x08\x08' + b'\x00\x00\x00\x00\x00\x00\x04\x40', 'float', 2.5, False),
            (TDS7, b'\x00\x6e\x08\x08' + b'\x00\x00\x00\x00\x50\xc3\x00\x00', 'money', decimal.Decimal('5'), False),
            (TDS7, b'\x00\x6f\x08\x08' + b'\x00\x00\x00\x00\x00\x00\x00\x00', 'datetime',
             datetime.datetime(1900, 1, 1), False),
            (TDS7, b'\x00\x3d' + b'\x01\x00\x00\x00\x2c\x01\x00\x00', 'datetime',
             datetime.datetime(1900, 1, 2, 0, 0, 1), False),
            (TDS7, b'\x00\x24\x10\x10' + bytes(range(16)), 'uniqueidentifier', '03020100-0504-0706-0809-0A0B0C0D0E0F',
             False),
            (TDS7, b'\x00\x30\x03', 'tinyint', 3, False),
            (TDS42, b'\x00\x27\x1e\x00', 'varchar', None, False),                     # VARCHAR NULL
            (TDS42, b'\x00\x23\x00\x00\x00\x00\x00\x00\x00\x00', 'text', None, False),  # TEXT NULL on 4.2
            (TDS42, b'\x00\x23\x01\x00\x00\x00\x01\x00\x00\x00 ', 'text', ' ', False),
            (TDS42, b'\x00\x2f\x05\x05ab   ', 'char', 'ab   ', False),
            (TDS42, b'\x00\x2f\x0a\x00', 'char', None, False),                        # CHAR NULL on 4.2
        ]
        for f, body, typ, value, output in cases:
            with self.subTest(tds7=f.tds7, body=body.hex()):
                head = name7('@p') if f.tds7 else b'\x02@p'
                r = sqltypes.Reader(head + body)
                name, out, col, got = sqltypes.read_param(r, f)
                self.assertEqual((name, col.type, got, out), ('@p', typ, value, output))
                self.assertFalse(r.more(), 'bytes left over')

    def test_request_with_ids_names_and_separators(self):
        payload = (b'\xff\xff\x0a\x00' + b'\x00\x00' + b'\x00\x00\x63\x02\x00\x00\x00\x02\x00\x00\x00x\x00'
                   + b'\x80' + b'\x03\x00' + 'a.p'.encode('utf-16-le') + b'\x02\x00')
        calls = parse_rpc(payload, TDS7)
        self.assertEqual([(c.name, c.options, len(c.params)) for c in calls],
                         [('sp_executesql', 0, 1), ('a.p', 2, 0)])
        self.assertEqual(parse_rpc(b'\x04name\x00\x00\x00\x00\x38\x07\x00\x00\x00', TDS42)[0].params[0].value, 7)

    def test_truncated_parameter_is_refused(self):
        with self.assertRaises(ValueError):
            parse_rpc(b'\x01\x00p\x00\x00\x00\x00\xe7\x64\x00\x08\x00ab', TDS7)


if __name__ == '__main__':
    unittest.main()
