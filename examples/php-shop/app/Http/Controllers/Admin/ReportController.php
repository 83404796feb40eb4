<?php
namespace App\Http\Controllers\Admin;

use App\Http\Controllers\Controller;
use App\Reports\SalesReport;

class ReportController extends Controller
{
    public function sales()
    {
        $report = new SalesReport();
        $sections = $report->build(date('Y') . '-01-01', date('Y') . '-12-31');
        return $this->view('admin/report', array('title' => 'Sales', 'sections' => $sections));
    }
}
